#include "postazioni/scambio.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <istream>
#include <new>
#include <streambuf>

#include <fmt/format.h>

#include "util/gzip.hpp"
#include "util/json_depth.hpp"
#include "util/utf8.hpp"

namespace postazioni::cliente {

namespace {

bool spazio(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view pulisci(std::string_view s) {
    while (!s.empty() && spazio(s.front())) s.remove_prefix(1);
    while (!s.empty() && spazio(s.back())) s.remove_suffix(1);
    return s;
}

bool uguale_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

// A decimal number with an optional leading "+".
std::optional<std::uint64_t> numero(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Fills the stream's read-ahead; false at the end of the stream.
std::expected<bool, std::string> riempi(Flusso& f) {
    if (f.inizio > 0 && f.inizio == f.avanzo.size()) {
        f.avanzo.clear();
        f.inizio = 0;
    }
    char buf[16384];
    auto n = f.leggi(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    f.avanzo.append(buf, *n);
    return true;
}

std::string testo_errno(int e) {
    if (e == EAGAIN || e == EWOULDBLOCK) return "tempo scaduto";
    return std::strerror(e);
}

}  // namespace

std::expected<std::size_t, std::string> FlussoMemoria::leggi(std::span<char> buf) {
    const std::size_t n = std::min({buf.size(), pezzo_, dati_.size() - pos_});
    std::memcpy(buf.data(), dati_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::string storta(std::string_view cosa) {
    return std::string("risposta del principale non valida: ").append(cosa);
}

CmdError errore(std::string_view code, std::string_view message) {
    return CmdError{std::string(code), std::string(message)};
}

std::expected<std::string, std::string> riga(Flusso& f, std::size_t& budget) {
    std::string linea;
    for (;;) {
        if (budget == 0) return std::unexpected(storta("intestazioni troppo lunghe o troncate"));
        if (f.inizio == f.avanzo.size()) {
            auto altro = riempi(f);
            if (!altro) return std::unexpected(altro.error());
            if (!*altro) {
                if (linea.empty())
                    return std::unexpected(std::string("connessione chiusa dal principale"));
                return std::unexpected(storta("intestazioni troppo lunghe o troncate"));
            }
        }
        const std::string_view pronti = std::string_view(f.avanzo).substr(
            f.inizio, std::min(f.avanzo.size() - f.inizio, budget));
        const std::size_t lf = pronti.find('\n');
        const std::size_t presi = lf == std::string_view::npos ? pronti.size() : lf + 1;
        linea.append(pronti.substr(0, presi));
        f.inizio += presi;
        budget -= presi;
        if (lf != std::string_view::npos) break;
    }
    if (!util::utf8_valido(linea)) return std::unexpected(storta("intestazioni non UTF-8"));
    while (!linea.empty() && spazio(linea.back())) linea.pop_back();
    return linea;
}

namespace {

// A reply's head: its status and what it says of the body.
struct Testa {
    RispostaHttp r;
    std::size_t lunghezza = 0;
    bool compresso = false;
};

// Writes head and body, reads the reply's head.
std::expected<Testa, std::string> leggi_testa(Flusso& f, std::string_view testa,
                                              std::string_view corpo,
                                              std::uint64_t massimo = CORPO_MASSIMO) {
    if (auto w = f.scrivi(testa); !w) return std::unexpected(w.error());
    // A main that refuses a request from its head (a body too large) answers and closes while the
    // body is still going out: its reply may already be waiting to be read.
    std::optional<std::string> interrotta;
    if (!corpo.empty())
        if (auto w = f.scrivi(corpo); !w) interrotta = w.error();

    RispostaHttp r;
    r.chiudi = interrotta.has_value();
    std::size_t budget = BUDGET_INTESTAZIONI;
    auto stato = riga(f, budget);
    if (!stato) return std::unexpected(interrotta ? *interrotta : stato.error());
    {
        const std::string_view s = *stato;
        const std::size_t a = s.find(' ');
        const std::string_view versione = s.substr(0, a);
        if (!versione.starts_with("HTTP/1.")) return std::unexpected(storta("non e' HTTP/1"));
        if (a == std::string_view::npos) return std::unexpected(storta("stato"));
        std::string_view resto = s.substr(a + 1);
        const auto codice = numero(resto.substr(0, resto.find(' ')));
        if (!codice || *codice > 65535) return std::unexpected(storta("stato"));
        r.stato = static_cast<std::uint16_t>(*codice);
        if (versione == "HTTP/1.0") r.chiudi = true;
    }
    std::optional<std::uint64_t> lunghezza;
    bool compresso = false;
    for (;;) {
        auto l = riga(f, budget);
        if (!l) return std::unexpected(l.error());
        if (l->empty()) break;
        const std::size_t due = l->find(':');
        if (due == std::string::npos) return std::unexpected(storta("intestazione"));
        const std::string_view nome = pulisci(std::string_view(*l).substr(0, due));
        const std::string_view valore = pulisci(std::string_view(*l).substr(due + 1));
        if (uguale_ascii(nome, "content-length")) {
            lunghezza = numero(valore);
            if (!lunghezza) return std::unexpected(storta("Content-Length"));
        } else if (uguale_ascii(nome, "content-encoding")) {
            if (!uguale_ascii(valore, "gzip"))
                return std::unexpected(storta("codifica sconosciuta"));
            compresso = true;
        } else if (uguale_ascii(nome, "transfer-encoding")) {
            return std::unexpected(storta("chunked"));
        } else if (uguale_ascii(nome, "connection")) {
            std::string_view v = valore;
            for (;;) {
                const std::size_t virgola = v.find(',');
                if (uguale_ascii(pulisci(v.substr(0, virgola)), "close")) r.chiudi = true;
                if (virgola == std::string_view::npos) break;
                v.remove_prefix(virgola + 1);
            }
        }
    }
    if (!lunghezza) return std::unexpected(storta("senza Content-Length"));
    if (*lunghezza > massimo) return std::unexpected(storta("troppo grande"));
    return Testa{std::move(r), static_cast<std::size_t>(*lunghezza), compresso};
}

// The `n` bytes of a body as they came, taken once at their announced size (at most the
// longest body): growing by doubling would hold the old and the new copy at once.
std::expected<std::string, std::string> leggi_grezzo(Flusso& f, std::size_t n) {
    std::string grezzo;
    grezzo.reserve(n);
    while (grezzo.size() < n) {
        if (f.inizio == f.avanzo.size()) {
            auto altro = riempi(f);
            if (!altro) return std::unexpected(altro.error());
            if (!*altro)
                return std::unexpected(std::string(
                    "connessione chiusa dal principale prima della fine della risposta"));
        }
        const std::size_t presi = std::min(n - grezzo.size(), f.avanzo.size() - f.inizio);
        grezzo.append(f.avanzo, f.inizio, presi);
        f.inizio += presi;
    }
    return grezzo;
}

std::string testo_gzip(util::gzip::ErroreGzip e) {
    if (e == util::gzip::ErroreGzip::TroppoGrande) return storta("troppo grande");
    return "gzip: corpo compresso non valido";
}

}  // namespace

std::expected<RispostaHttp, std::string> scambia(Flusso& f, std::string_view testa,
                                                 std::string_view corpo) {
    auto t = leggi_testa(f, testa, corpo);
    if (!t) return std::unexpected(t.error());
    RispostaHttp& r = t->r;
    auto grezzo = leggi_grezzo(f, t->lunghezza);
    if (!grezzo) return std::unexpected(grezzo.error());
    if (t->compresso) {
        auto d = util::gzip::decomprimi(*grezzo, CORPO_MASSIMO);
        if (!d) {
            return std::unexpected(testo_gzip(d.error()));
        }
        r.corpo = std::move(*d);
    } else {
        r.corpo = std::move(*grezzo);
    }
    return std::move(r);
}

namespace {

// Builds a value from parser events, moving every text and key into place (a reply of one long
// text is held once, not twice). Containers deeper than json_depth::MAX_DEPTH are not built: each
// such one stands as null where it opened, and `profondo` tells the value is not the reply's.
// With `lunghi`, a text whose place (its order among all texts and keys) is listed there is taken
// from the list instead of the event.
class Costruttore {
  public:
    using number_integer_t = Valore::number_integer_t;
    using number_unsigned_t = Valore::number_unsigned_t;
    using number_float_t = Valore::number_float_t;
    using string_t = Valore::string_t;
    using binary_t = Valore::binary_t;

    explicit Costruttore(std::deque<std::pair<std::size_t, std::string>>* lunghi = nullptr)
        : lunghi_(lunghi) {}

    Valore radice;
    bool profondo = false;

    bool null() { return metti(nullptr) != nullptr; }
    bool boolean(bool b) { return metti(b) != nullptr; }
    bool number_integer(number_integer_t v) { return metti(v) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return metti(v) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return metti(v) != nullptr; }
    bool string(string_t& v) {
        prendi(v);
        return metti(std::move(v)) != nullptr;
    }
    bool binary(binary_t& v) { return metti(Valore::binary(std::move(v))) != nullptr; }
    bool start_object(std::size_t) { return apri(Valore::object()); }
    bool end_object() { return chiudi(); }
    bool start_array(std::size_t) { return apri(Valore::array()); }
    bool end_array() { return chiudi(); }
    bool key(string_t& k) {
        prendi(k);
        if (sommerso_ == 0) chiave_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    void prendi(string_t& s) {
        const std::size_t i = testi_++;
        if (lunghi_ && !lunghi_->empty() && lunghi_->front().first == i) {
            s = std::move(lunghi_->front().second);
            lunghi_->pop_front();
        }
    }
    template <class T>
    Valore* metti(T&& v) {
        if (sommerso_ > 0) return &scarto_;
        if (pila_.empty()) {
            radice = Valore(std::forward<T>(v));
            return &radice;
        }
        Valore& cima = *pila_.back();
        if (cima.is_array()) {
            cima.emplace_back(std::forward<T>(v));
            return &cima.back();
        }
        // A repeated key: the later value wins, as with the library's own parser.
        Valore& posto = cima[std::move(chiave_)];
        posto = Valore(std::forward<T>(v));
        return &posto;
    }
    bool apri(Valore contenitore) {
        if (sommerso_ > 0) {
            ++sommerso_;
        } else if (pila_.size() >= util::json_depth::MAX_DEPTH) {
            profondo = true;
            metti(nullptr);
            sommerso_ = 1;
        } else {
            pila_.push_back(metti(std::move(contenitore)));
        }
        return true;
    }
    bool chiudi() {
        if (sommerso_ > 0)
            --sommerso_;
        else
            pila_.pop_back();
        return true;
    }

    std::vector<Valore*> pila_;  // the open containers; only the last one grows
    string_t chiave_;
    std::size_t sommerso_ = 0;  // levels open below the deepest one built
    Valore scarto_;
    std::deque<std::pair<std::size_t, std::string>>* lunghi_;
    std::size_t testi_ = 0;
};

// A text kept in blocks of pages of its own and joined once at the end: each block goes back to
// the system as soon as it is copied, so the text is held about once, never twice.
class Blocchi {
  public:
    Blocchi() = default;
    Blocchi(const Blocchi&) = delete;
    Blocchi& operator=(const Blocchi&) = delete;
    ~Blocchi() { libera(); }

    void aggiungi(std::string_view s) {
        while (!s.empty()) {
            if (b_.empty() || b_.back().n == kBlocco) {
                void* p = ::mmap(nullptr, kBlocco, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED) throw std::bad_alloc();
                b_.push_back({static_cast<char*>(p), 0});
            }
            Blocco& x = b_.back();
            const std::size_t k = std::min(s.size(), kBlocco - x.n);
            std::memcpy(x.p + x.n, s.data(), k);
            x.n += k;
            totale_ += k;
            s.remove_prefix(k);
        }
    }
    std::string unisci() {
        std::string out;
        out.resize_and_overwrite(totale_, [&](char* d, std::size_t) {
            std::size_t pos = 0;
            for (Blocco& x : b_) {
                std::memcpy(d + pos, x.p, x.n);
                pos += x.n;
                ::munmap(x.p, kBlocco);
                x.p = nullptr;
            }
            return pos;
        });
        b_.clear();
        totale_ = 0;
        return out;
    }

  private:
    static constexpr std::size_t kBlocco = std::size_t{4} << 20;
    struct Blocco {
        char* p;
        std::size_t n;
    };
    void libera() {
        for (Blocco& x : b_)
            if (x.p) ::munmap(x.p, kBlocco);
        b_.clear();
    }
    std::vector<Blocco> b_;
    std::size_t totale_ = 0;
};

// The decoded bytes of one body as they arrive: exactly `n` bytes are taken from the stream,
// through the inflater when compressed. A failure ends the bytes handed out; `fine` takes and
// decodes the rest without keeping it, and names the failure as reading the whole body first
// would: a cut connection before a fault of the compressed data.
class Corpo {
  public:
    Corpo(Flusso& f, std::size_t n, bool compresso, std::uint64_t massimo) : f_(f), resta_(n) {
        if (compresso) z_.emplace(massimo);
    }

    // The next decoded bytes, valid until the next call; empty at the end or after a failure.
    std::string_view prossimi() {
        while (!rotto_ && !zerr_) {
            if (!z_) {
                auto g = grezzi();
                return g ? *g : std::string_view{};
            }
            auto p = z_->prendi();
            if (!p) {
                zerr_ = p.error();
                break;
            }
            if (!p->empty()) return {reinterpret_cast<const char*>(p->data()), p->size()};
            auto g = grezzi();
            if (!g) break;
            if (g->empty()) {
                if (auto c = z_->chiudi(); !c) zerr_ = c.error();
                break;
            }
            z_->dai(util::gzip::byte_span(*g));
        }
        return {};
    }

    std::optional<std::string> fine() {
        while (!prossimi().empty()) {
        }
        while (!rotto_ && resta_ > 0) (void)grezzi();
        if (rotto_) return rotto_;
        if (zerr_) return testo_gzip(*zerr_);
        return std::nullopt;
    }

  private:
    // The next bytes of the body as they came (empty at its end), or nothing with `rotto_` set.
    std::optional<std::string_view> grezzi() {
        if (resta_ == 0) return std::string_view{};
        if (f_.inizio == f_.avanzo.size()) {
            auto altro = riempi(f_);
            if (!altro) {
                rotto_ = altro.error();
                return std::nullopt;
            }
            if (!*altro) {
                rotto_ = "connessione chiusa dal principale prima della fine della risposta";
                return std::nullopt;
            }
        }
        const std::size_t presi = std::min(resta_, f_.avanzo.size() - f_.inizio);
        const std::string_view v(f_.avanzo.data() + f_.inizio, presi);
        f_.inizio += presi;
        resta_ -= presi;
        return v;
    }

    Flusso& f_;
    std::size_t resta_;
    std::optional<util::gzip::Gonfiatore> z_;
    std::optional<std::string> rotto_;
    std::optional<util::gzip::ErroreGzip> zerr_;
};

// Hands the parser the decoded body, keeping every text longer than `Soglie::testo_lungo` out of
// its way. The parser holds a text it reads twice (the text and its raw characters); a long text
// is decoded here instead, in pieces the parser checks one at a time, cut only between whole
// characters and escapes (so the pieces are valid exactly when the whole is), and the parser sees
// "" in its place. A text that is not valid reaches the parser as one that is not (a control
// character), and nothing follows it.
class Lettore final : public std::streambuf {
  public:
    Lettore(Corpo& c, Soglie s) : corpo_(c), soglie_(s) {}
    // The long texts decoded and not yet taken, by their place among all texts and keys.
    std::deque<std::pair<std::size_t, std::string>> lunghi;

  protected:
    int_type underflow() override {
        uscita_.clear();
        while (uscita_.empty() && !finito_) {
            const std::string_view d = corpo_.prossimi();
            if (d.empty()) {
                fine_corpo();
                break;
            }
            for (const char c : d)
                if (!passa(c)) break;
        }
        if (uscita_.empty()) return traits_type::eof();
        setg(uscita_.data(), uscita_.data(), uscita_.data() + uscita_.size());
        return traits_type::to_int_type(uscita_[0]);
    }

  private:
    enum class Dove { fuori, testo, lungo };

    static unsigned cifra(char c) {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        return 0;
    }

    // One byte of the body; false once nothing more goes to the parser.
    bool passa(char c) {
        if (finito_) return false;
        if (dove_ == Dove::fuori) {
            if (c == '"') {
                dove_ = Dove::testo;
                posto_ = testi_++;
                esc_ = false;
                hex_ = 0;
                alto_ = false;
                attesa_ = 0;
                testo_.clear();
            } else {
                uscita_ += c;
            }
            return true;
        }
        if (!esc_ && hex_ == 0 && c == '"') {
            fine_testo();
            return !finito_;
        }
        if (dove_ == Dove::lungo && pezzo_.size() >= soglie_.pezzo) {
            const auto u = static_cast<unsigned char>(c);
            // Between whole characters: not inside an escape, not between the two halves of a
            // surrogate pair, not before a UTF-8 continuation byte. A valid text has such a place
            // within every 12 bytes.
            if (!esc_ && hex_ == 0 && !alto_ && (u < 0x80 || u > 0xBF)) {
                if (!svuota_pezzo()) return false;
                attesa_ = 0;
            } else if (++attesa_ > 16) {
                guasta();
                return false;
            }
        }
        if (esc_) {
            esc_ = false;
            if (c == 'u') {
                hex_ = 4;
                cp_ = 0;
            } else {
                alto_ = false;
            }
        } else if (hex_ > 0) {
            cp_ = cp_ * 16 + cifra(c);
            if (--hex_ == 0) alto_ = cp_ >= 0xD800 && cp_ <= 0xDBFF;
        } else if (c == '\\') {
            esc_ = true;
        } else {
            alto_ = false;
        }
        if (dove_ == Dove::testo) {
            testo_ += c;
            if (testo_.size() > soglie_.testo_lungo) {
                dove_ = Dove::lungo;
                pezzo_.assign(1, '"');
                pezzo_ += testo_;
                testo_ = std::string();
            }
        } else {
            pezzo_ += c;
        }
        return true;
    }

    void fine_testo() {
        if (dove_ == Dove::testo) {
            uscita_ += '"';
            uscita_ += testo_;
            uscita_ += '"';
        } else {
            if (!svuota_pezzo()) return;
            pezzo_ = std::string();
            lunghi.emplace_back(posto_, blocchi_.unisci());
            uscita_ += "\"\"";
        }
        dove_ = Dove::fuori;
    }

    // Decodes the piece gathered so far and keeps it; false (with the parser told) when invalid.
    bool svuota_pezzo() {
        pezzo_ += '"';
        const Valore v = Valore::parse(pezzo_, nullptr, false);
        if (v.is_discarded() || !v.is_string()) {
            guasta();
            return false;
        }
        blocchi_.aggiungi(v.get_ref<const std::string&>());
        pezzo_.assign(1, '"');
        return true;
    }

    void guasta() {
        uscita_ += "\"\x01";
        finito_ = true;
    }

    void fine_corpo() {
        // A text left open stays open for the parser.
        if (dove_ == Dove::testo) {
            uscita_ += '"';
            uscita_ += testo_;
        } else if (dove_ == Dove::lungo) {
            uscita_ += '"';
        }
        finito_ = true;
    }

    Corpo& corpo_;
    const Soglie soglie_;
    std::string uscita_;  // what the parser reads next
    bool finito_ = false;
    Dove dove_ = Dove::fuori;
    std::size_t testi_ = 0, posto_ = 0;
    bool esc_ = false, alto_ = false;
    int hex_ = 0;
    unsigned cp_ = 0;
    int attesa_ = 0;     // bytes of a full piece gone by without a place to cut it
    std::string testo_;  // a text so far, while it is short
    std::string pezzo_;  // a long text's piece so far, with its opening quote
    Blocchi blocchi_;
};

}  // namespace

RispostaLetta analizza(std::string_view corpo) {
    RispostaLetta r;
    Costruttore c;
    r.json = Valore::sax_parse(corpo, &c);
    r.profondo = c.profondo;
    if (r.json) r.valore = std::move(c.radice);
    return r;
}

std::expected<RispostaLetta, std::string> scambia_valore(Flusso& f, std::string_view testa,
                                                         std::string_view corpo, Soglie soglie) {
    auto t = leggi_testa(f, testa, corpo, soglie.corpo_massimo);
    if (!t) return std::unexpected(t.error());
    // A compressed body this small is taken whole and measured before anything of it is parsed:
    // a bomb is refused holding only its compressed bytes.
    std::optional<FlussoMemoria> preso;
    if (t->compresso && t->lunghezza <= soglie.compresso_preso) {
        auto grezzo = leggi_grezzo(f, t->lunghezza);
        if (!grezzo) return std::unexpected(grezzo.error());
        util::gzip::Gonfiatore g(soglie.corpo_massimo);
        g.dai(util::gzip::byte_span(*grezzo));
        for (;;) {
            auto p = g.prendi();
            if (!p) return std::unexpected(testo_gzip(p.error()));
            if (p->empty()) break;
        }
        if (auto fine = g.chiudi(); !fine) return std::unexpected(testo_gzip(fine.error()));
        preso.emplace(std::move(*grezzo), std::size_t{1} << 16);
    }
    Corpo c(preso ? *preso : f, t->lunghezza, t->compresso, soglie.corpo_massimo);
    RispostaLetta r;
    r.stato = t->r.stato;
    r.chiudi = t->r.chiudi;
    {
        Lettore l(c, soglie);
        Costruttore b(&l.lunghi);
        std::istream in(&l);
        r.json = Valore::sax_parse(in, &b);
        r.profondo = b.profondo;
        if (r.json) r.valore = std::move(b.radice);
    }
    if (auto e = c.fine()) return std::unexpected(std::move(*e));
    return r;
}

Esito classifica(std::uint16_t stato, std::string_view corpo) {
    RispostaLetta l = analizza(corpo);
    return classifica_valore(
        stato, l.json && !l.profondo ? std::optional<Valore>(std::move(l.valore)) : std::nullopt);
}

Esito classifica_valore(std::uint16_t stato, std::optional<Valore> valore) {
    const bool json = valore.has_value();
    Valore v = json ? std::move(*valore) : Valore();
    std::string codice;
    if (json && v.is_object()) {
        auto e = v.find("error");
        if (e != v.end() && e->is_string()) codice = e->get<std::string>();
    }
    const bool di_postazione = codice.starts_with("postazione/");
    const auto passa = [&] {
        return Rifiuto{errore(codice, "rifiutata dal principale: " + codice), std::nullopt};
    };
    switch (stato) {
        case 200:
            if (json) return Valido{std::move(v)};
            return Rifiuto{
                errore("postazione/irraggiungibile", "risposta del principale illeggibile"),
                std::nullopt};
        case 401:
            return Rifiuto{errore("postazione/non-autorizzata",
                                  "il principale non riconosce questa postazione"),
                           std::nullopt};
        case 403:
            if (codice == "postazione/solo-principale")
                return SoloPrincipale{errore(codice, "si fa solo sul principale")};
            if (codice == "postazione/bloccata") {
                // The main refuses this address for a while after too many refused requests
                // from it (this workstation's or another program's on the same computer).
                std::optional<std::int64_t> secondi;
                auto m = v.find("secondi");
                if (m != v.end() && m->is_number_integer() && m->get<std::int64_t>() >= 0)
                    secondi = m->get<std::int64_t>();
                return Rifiuto{
                    errore(codice,
                           "il principale rifiuta le richieste da questo indirizzo" +
                               (secondi ? " per altri " + std::to_string(*secondi) + " secondi"
                                        : std::string()) +
                               ", dopo troppe richieste rifiutate da qui"),
                    std::nullopt, secondi};
            }
            if (di_postazione) return passa();
            if (codice == "unauthorized")
                return Rifiuto{errore("postazione/codice-non-valido",
                                      "codice di collegamento scaduto o gia' usato"),
                               std::nullopt};
            return Rifiuto{errore("postazione/non-autorizzata",
                                  "il principale rifiuta questo indirizzo (" + codice + ")"),
                           std::nullopt};
        case 400:
            // The main could not read the request: a build whose calls differ from this one's
            // (an older main lacks a newer command). The main ran nothing and still answers.
            if (codice == "bad-request")
                return Respinta{errore("postazione/versione",
                                       "il principale non riconosce questa richiesta: va "
                                       "aggiornato alla versione di questa postazione (" +
                                           std::string(VERSIONE) + ")")};
            break;
        case 404:
            return Rifiuto{errore("postazione/versione",
                                  "il principale non conosce le postazioni: va aggiornato"),
                           std::nullopt};
        case 409:
            if (codice == "postazione/versione") {
                std::optional<std::string> versione;
                auto m = v.find("versionePrincipale");
                if (m != v.end() && m->is_string()) versione = m->get<std::string>();
                return Rifiuto{
                    errore(codice, "versione diversa: principale " + versione.value_or("?") +
                                       ", postazione " + std::string(VERSIONE)),
                    versione};
            }
            if (di_postazione) return passa();
            break;
        case 413:
            return Respinta{errore("postazione/troppo-grande",
                                   "il principale rifiuta la richiesta: troppo grande")};
        case 429:
            return Respinta{errore("postazione/troppe-richieste",
                                   "il principale rifiuta la richiesta: troppe richieste da questa "
                                   "postazione nell'ultimo minuto, riprovare fra poco")};
        case 503:
            if (codice == "disabled")
                return Rifiuto{
                    errore("postazione/spente", "le postazioni sono spente sul principale"),
                    std::nullopt};
            if (codice == "unavailable") {
                // A pairing while the main restores its data (said by mains since this flag).
                auto q = v.find("ripristino");
                if (q != v.end() && q->is_boolean() && q->get<bool>())
                    return Respinta{errore("postazione/ripristino",
                                           "sul principale e' in corso un ripristino: riprovare "
                                           "quando finisce")};
            }
            break;
        default:
            break;
    }
    return Rifiuto{errore("postazione/irraggiungibile",
                          "il principale ha risposto " + std::to_string(stato) + " " + codice),
                   std::nullopt};
}

CmdError Fallimento::errore(std::optional<std::int64_t> ora) const {
    switch (tipo) {
        case Tipo::certificato:
            return cliente::errore("postazione/certificato", testo);
        case Tipo::orologio:
            return errore_orologio(
                ora.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count()),
                validita, testo);
        case Tipo::non_in_ascolto: {
            CmdError e = cliente::errore("postazione/non-in-ascolto", testo);
            e.dati = {{"indirizzo", indirizzo}};
            return e;
        }
        case Tipo::irraggiungibile:
            break;
    }
    return cliente::errore("postazione/irraggiungibile", testo);
}

CmdError errore_orologio(std::int64_t ora, std::optional<verifica::Validita> validita,
                         std::string_view dettaglio) {
    const auto data = [](std::int64_t secondi) {
        const std::time_t t = static_cast<std::time_t>(secondi);
        std::tm tm{};
        char testo[32] = "?";
        if (::localtime_r(&t, &tm)) std::strftime(testo, sizeof testo, "%d/%m/%Y %H:%M", &tm);
        return std::string(testo);
    };
    const std::string vale =
        validita ? fmt::format(", il certificato del principale vale dal {} al {}",
                               data(validita->dal), data(validita->al))
                 : std::string(", il certificato del principale non vale a quella data");
    CmdError e = cliente::errore(
        "postazione/orologio",
        fmt::format("le date di questo computer e del principale non concordano: questo computer "
                    "segna {}{}; controllare data e ora di questo computer e del principale, poi "
                    "riprovare ({})",
                    data(ora), vale, dettaglio));
    e.dati = {{"orologio", ora}};
    if (validita) {
        e.dati["validoDal"] = validita->dal;
        e.dati["validoAl"] = validita->al;
    }
    return e;
}

// ---------------------------------------------------------------------------------------------
// The TLS connection.

// A socket BIO that never raises SIGPIPE and keeps the text of its last failure. Every read or
// write waits at most `passo` for the socket, and never past `termine`, the end of the whole call:
// a peer that sends one byte now and then cannot stretch a call.
struct Presa {
    int fd = -1;
    std::string guasto;
    std::chrono::milliseconds passo{30000};
    std::chrono::steady_clock::time_point termine = std::chrono::steady_clock::time_point::max();
    // Steady-clock nanoseconds of the last byte moved, for a watcher of silent mains.
    std::atomic<std::int64_t>* segno = nullptr;
};

namespace {

// Waits for `eventi` on the socket within the step and the deadline; false with `guasto` set.
bool attendi(Presa& p, short eventi) {
    for (;;) {
        const auto ora = std::chrono::steady_clock::now();
        auto resta = p.passo;
        if (p.termine != std::chrono::steady_clock::time_point::max())
            resta = std::min(resta, std::chrono::ceil<std::chrono::milliseconds>(p.termine - ora));
        if (resta.count() <= 0) {
            p.guasto = "tempo scaduto";
            return false;
        }
        pollfd x{p.fd, eventi, 0};
        const int r = ::poll(&x, 1, static_cast<int>(resta.count()));
        if (r > 0) return true;  // an error or hang-up shows in the recv or send that follows
        if (r == 0) {
            p.guasto = "tempo scaduto";
            return false;
        }
        if (errno != EINTR) {
            p.guasto = testo_errno(errno);
            return false;
        }
    }
}

void segna(const Presa& p) {
    if (p.segno)
        p.segno->store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
}

int bio_leggi(BIO* b, char* out, size_t n, size_t* letti) {
    auto* p = static_cast<Presa*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    *letti = 0;
    for (;;) {
        if (!attendi(*p, POLLIN)) return 0;
        const ssize_t r = ::recv(p->fd, out, n, MSG_DONTWAIT);
        if (r > 0) {
            *letti = static_cast<size_t>(r);
            segna(*p);
            return 1;
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r == 0) {
            p->guasto = "connessione chiusa dal principale";
            BIO_set_flags(b, BIO_FLAGS_IN_EOF);
        } else {
            p->guasto = testo_errno(errno);
        }
        return 0;
    }
}

int bio_scrivi(BIO* b, const char* in, size_t n, size_t* scritti) {
    auto* p = static_cast<Presa*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    *scritti = 0;
    for (;;) {
        if (!attendi(*p, POLLOUT)) return 0;
        const ssize_t r = ::send(p->fd, in, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
            *scritti = static_cast<size_t>(r);
            if (r > 0) segna(*p);
            return 1;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        p->guasto = testo_errno(errno);
        return 0;
    }
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
    if (cmd == BIO_CTRL_FLUSH) return 1;
    if (cmd == BIO_CTRL_EOF) return BIO_test_flags(b, BIO_FLAGS_IN_EOF) ? 1 : 0;
    return 0;
}

int bio_crea(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* metodo() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv-postazione");
        BIO_meth_set_read_ex(x, bio_leggi);
        BIO_meth_set_write_ex(x, bio_scrivi);
        BIO_meth_set_ctrl(x, bio_ctrl);
        BIO_meth_set_create(x, bio_crea);
        return x;
    }();
    return m;
}

// The text of a failed TLS operation: the library's reason, else the socket's.
std::string testo_tls(SSL* ssl, int r, const Presa& p) {
    const int e = SSL_get_error(ssl, r);
    unsigned long coda = ERR_get_error();
    std::string t;
    if (coda != 0) {
        char buf[256];
        ERR_error_string_n(coda, buf, sizeof buf);
        t = buf;
    } else if (!p.guasto.empty()) {
        t = p.guasto;
    } else if (e == SSL_ERROR_ZERO_RETURN) {
        t = "connessione chiusa dal principale";
    } else {
        t = "errore TLS " + std::to_string(e);
    }
    ERR_clear_error();
    return t;
}

struct IndirizzoPresa {
    sockaddr_storage sa{};
    socklen_t len = 0;
    std::string testo;  // "ip:port" or "[ip]:port"
};

std::optional<std::uint16_t> porta_di(std::string_view s) {
    if (s.empty() || s.size() > 5 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto v = numero(s);
    if (!v || *v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::optional<IndirizzoPresa> presa_di(std::string_view ip, std::uint16_t porta) {
    IndirizzoPresa a;
    const std::string t(ip);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
    if (::inet_pton(AF_INET, t.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(porta);
        a.len = sizeof(sockaddr_in);
        a.testo = t + ":" + std::to_string(porta);
        return a;
    }
    if (::inet_pton(AF_INET6, t.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(porta);
        a.len = sizeof(sockaddr_in6);
        a.testo = "[" + t + "]:" + std::to_string(porta);
        return a;
    }
    return std::nullopt;
}

// "ip:port", "[ipv6]:port", else an IP alone with the given port.
std::optional<IndirizzoPresa> leggi_indirizzo(std::string_view testo, std::uint16_t porta) {
    if (testo.starts_with('[')) {
        const std::size_t fine = testo.find("]:");
        if (fine != std::string_view::npos)
            if (auto p = porta_di(testo.substr(fine + 2)))
                return presa_di(testo.substr(1, fine - 1), *p);
    } else if (const std::size_t due = testo.rfind(':');
               due != std::string_view::npos && testo.find(':') == due) {
        if (auto p = porta_di(testo.substr(due + 1)))
            if (auto a = presa_di(testo.substr(0, due), *p)) return a;
    }
    return presa_di(testo, porta);
}

// A TCP connection not made: the system's error number (0 for the time running out) and text.
struct NonConnessa {
    int numero = 0;
    std::string testo;
};

// TCP connect within the deadline; the socket, or why not.
std::expected<int, NonConnessa> connetti(const IndirizzoPresa& a, std::chrono::milliseconds t) {
    const int fd = ::socket(a.sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(NonConnessa{errno, testo_errno(errno)});
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) != 0) {
        if (errno != EINPROGRESS) {
            const int e = errno;
            ::close(fd);
            return std::unexpected(NonConnessa{e, testo_errno(e)});
        }
        pollfd p{fd, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(t.count()));
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            ::close(fd);
            return std::unexpected(NonConnessa{0, "connessione non riuscita entro il tempo"});
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            const int e = r < 0 ? errno : (err ? err : errno);
            ::close(fd);
            return std::unexpected(NonConnessa{e, std::strerror(e)});
        }
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int uno = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
    return fd;
}

}  // namespace

Aperta::~Aperta() {
    if (ssl_) {
        // The session frees its BIO; the BIO's socket record goes after it.
        BIO* b = SSL_get_rbio(ssl_);
        auto* p = b ? static_cast<Presa*>(BIO_get_data(b)) : nullptr;
        SSL_free(ssl_);
        delete p;
    }
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> Aperta::leggi(std::span<char> buf) {
    std::size_t letti = 0;
    const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &letti);
    if (r == 1) return letti;
    const int e = SSL_get_error(ssl_, r);
    auto* p = static_cast<Presa*>(BIO_get_data(SSL_get_rbio(ssl_)));
    // A close, with or without the TLS goodbye, is the end of the stream.
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 &&
                                       p->guasto == "connessione chiusa dal principale")) {
        ERR_clear_error();
        return std::size_t{0};
    }
    if (e == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return std::size_t{0};
    }
    return std::unexpected(testo_tls(ssl_, r, *p));
}

std::expected<void, std::string> Aperta::scrivi(std::string_view dati) {
    while (!dati.empty()) {
        std::size_t fatti = 0;
        const int r = SSL_write_ex(ssl_, dati.data(), dati.size(), &fatti);
        if (r != 1) {
            auto* p = static_cast<Presa*>(BIO_get_data(SSL_get_wbio(ssl_)));
            return std::unexpected(testo_tls(ssl_, r, *p));
        }
        dati.remove_prefix(fatti);
    }
    return {};
}

void Aperta::termine(std::chrono::steady_clock::time_point t) {
    if (presa_) presa_->termine = t;
}

void Aperta::segno(std::atomic<std::int64_t>* s) {
    if (presa_) presa_->segno = s;
}

std::vector<std::string> Aperta::catena_der() const {
    std::vector<std::string> out;
    STACK_OF(X509)* s = SSL_get_peer_cert_chain(ssl_);
    for (int i = 0; s && i < sk_X509_num(s); ++i)
        out.push_back(verifica::der_di(sk_X509_value(s, i)));
    return out;
}

std::expected<std::unique_ptr<Aperta>, Fallimento> collega(
    const std::vector<std::string>& indirizzi, std::uint16_t porta,
    const verifica::Configurazione& ctx, const Tempi& tempi,
    std::chrono::steady_clock::time_point adesso, std::chrono::steady_clock::time_point termine) {
    using std::chrono::steady_clock;
    std::string ultimo = "nessun indirizzo del principale";
    std::optional<std::string> certificato;
    bool orologio = false;                       // the certificate was refused for its dates only
    std::optional<verifica::Validita> validita;  // then: the dates it is valid between
    std::string rifiutata;  // an address where a computer answered but nothing listens
    for (std::size_t i = 0; i < indirizzi.size(); ++i) {
        auto a = leggi_indirizzo(indirizzi[i], porta);
        if (!a) {
            ultimo = indirizzi[i] + ": indirizzo non valido";
            continue;
        }
        auto attesa = tempi.connessione;
        if (termine != steady_clock::time_point::max())
            attesa = std::min(attesa, std::chrono::ceil<std::chrono::milliseconds>(
                                          termine - steady_clock::now()));
        if (attesa.count() <= 0) {
            ultimo = a->testo + ": tempo scaduto";
            break;
        }
        auto fd = connetti(*a, attesa);
        if (!fd) {
            ultimo = a->testo + ": " + fd.error().testo;
            if (fd.error().numero == ECONNREFUSED && rifiutata.empty()) rifiutata = a->testo;
            continue;
        }
        std::unique_ptr<Aperta> c(new Aperta());
        c->fd_ = *fd;
        c->ctx_ = ctx;
        c->ssl_ = SSL_new(ctx.get());
        BIO* bio = c->ssl_ ? BIO_new(metodo()) : nullptr;
        if (!bio) {
            ERR_clear_error();
            ultimo = a->testo + ": sessione TLS non creata";
            continue;
        }
        auto* presa = new Presa{*fd, {}, tempi.stretta, termine, nullptr};
        c->presa_ = presa;
        BIO_set_data(bio, presa);
        SSL_set_bio(c->ssl_, bio, bio);
        // Named by the address dialled: no host name is sent.
        SSL_set_connect_state(c->ssl_);
        const int r = SSL_connect(c->ssl_);
        if (r != 1) {
            const long verdetto = SSL_get_verify_result(c->ssl_);
            if (verdetto == verifica::OROLOGIO) {
                ERR_clear_error();
                certificato = a->testo + ": certificato rifiutato per la data";
                orologio = true;
                validita = verifica::validita_rifiutata(c->ssl_);
            } else if (verdetto != X509_V_OK) {
                ERR_clear_error();
                certificato = a->testo +
                              ": certificato rifiutato: " + X509_verify_cert_error_string(verdetto);
                orologio = false;
                validita.reset();
            } else {
                ultimo = a->testo + ": " + testo_tls(c->ssl_, r, *presa);
            }
            continue;
        }
        presa->passo = tempi.lavoro;
        c->pari_ = a->testo;
        c->indice_ = i;
        c->ultimo_uso = adesso;
        return c;
    }
    if (certificato)
        return std::unexpected(
            Fallimento{orologio ? Fallimento::Tipo::orologio : Fallimento::Tipo::certificato,
                       *certificato, "", validita});
    if (!rifiutata.empty())
        return std::unexpected(Fallimento{
            Fallimento::Tipo::non_in_ascolto,
            fmt::format("{}: nessun programma in ascolto (connessione rifiutata): il principale e' "
                        "chiuso, il suo server degli ingressi e' spento, o ascolta su un'altra "
                        "porta",
                        rifiutata),
            rifiutata});
    return std::unexpected(Fallimento{Fallimento::Tipo::irraggiungibile, ultimo});
}

}  // namespace postazioni::cliente
