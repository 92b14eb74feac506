/*
 * Reads one HTTP request from a stream and turns it into a `Letta`, or into the status code to
 * refuse it with. `leggi_testa` gathers bytes up to the blank line, checks the request line and
 * headers, and settles the body limits before the rest of the body is read. Body bytes that came
 * along with the head travel in `avanzo` to `leggi_corpo`, which must run second and fetches only
 * what is missing. `leggi_richiesta` runs the two in that order. Error 0 means that the stream
 * ended or failed before a single byte came, so there is no request to answer.
 */
#include "ingressi/lettura.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "util/utf8.hpp"

namespace ingressi::http {

namespace {

// The most one read takes, for the head and the body alike.
constexpr std::size_t PEZZO = 2048;

// Unlike `std::isspace`, this depends on no locale and is defined for negative `char` values too.
bool spazio(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text and lives no longer than that.
std::string_view rifila(std::string_view s) {
    while (!s.empty() && spazio(s.front())) s.remove_prefix(1);
    while (!s.empty() && spazio(s.back())) s.remove_suffix(1);
    return s;
}

char minuscola(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool uguali_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (minuscola(a[i]) != minuscola(b[i])) return false;
    return true;
}

// The characters HTTP allows in a header name. Space is not among them, so "Host : x" is refused.
bool tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A slot that may be filled once; a second filling is a 400.
bool una_volta(std::optional<std::string>& slot, std::string_view valore) {
    if (slot) return false;
    slot = std::string(valore);
    return true;
}

}  // namespace

// An exact comparison with the path, its query already cut off. The answer decides the body limit,
// whether gzip is accepted in either direction, and the body's deadline, so head and body must
// both ask here.
bool trasporto_postazione(std::string_view percorso) {
    return percorso == "/api/postazione/ping" || percorso == "/api/postazione/chiamata";
}

// Whether an Accept-Encoding value admits gzip: "br, gzip;q=0.5" does, "gzip;q=0" does not. The
// entry must name gzip itself; "*" does not count.
bool gzip_fra(std::string_view valore) {
    std::size_t inizio = 0;
    while (inizio <= valore.size()) {
        std::size_t fine = valore.find(',', inizio);
        if (fine == std::string_view::npos) fine = valore.size();
        std::string_view voce = valore.substr(inizio, fine - inizio);
        inizio = fine + 1;
        std::size_t pv = voce.find(';');
        // Without parameters `pv` is npos, so `substr` takes the whole entry and the parameter
        // loop below is skipped.
        if (!uguali_ci(rifila(voce.substr(0, pv)), "gzip")) continue;
        bool respinta = false;
        while (pv != std::string_view::npos) {
            const std::size_t da = pv + 1;
            pv = voce.find(';', da);
            const std::string_view par = rifila(
                voce.substr(da, pv == std::string_view::npos ? std::string_view::npos : pv - da));
            if (par.size() < 2 || (par[0] != 'q' && par[0] != 'Q') || par[1] != '=') continue;
            const std::string_view num = par.substr(2);
            double q = 0;
            auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), q);
            // A weight that does not parse to its last character is ignored, so "gzip;q=abc" still
            // admits gzip.
            if (ec != std::errc() || ptr != num.data() + num.size() || num.empty()) continue;
            if (q <= 0) respinta = true;
        }
        if (!respinta) return true;
    }
    return false;
}

std::expected<Letta, std::uint16_t> leggi_testa(Flusso& f, const Tempi&, Istante, const Ip& ip) {
    // ---- The head -------------------------------------------------------------------------------
    std::string buf;
    buf.reserve(PEZZO);
    std::size_t fine_testa = std::string::npos;
    std::array<std::uint8_t, PEZZO> pezzo;
    while (true) {
        auto r = f.leggi(pezzo);
        if (!r) return std::unexpected<std::uint16_t>(buf.empty() ? 0 : 408);
        if (*r == 0) return std::unexpected<std::uint16_t>(buf.empty() ? 0 : 400);
        // The terminator may be split between two reads, so the search steps back three bytes:
        // with "\r\n\r" at the end of one read and "\n" at the start of the next, it is still
        // found.
        const std::size_t da = buf.size() >= 3 ? buf.size() - 3 : 0;
        buf.append(reinterpret_cast<const char*>(pezzo.data()), *r);
        fine_testa = buf.find("\r\n\r\n", da);
        if (fine_testa != std::string::npos) {
            // The read that completes the head can also carry it past the limit, so the length is
            // checked here as well as after reads without a terminator.
            if (fine_testa > TESTA_MASSIMA) return std::unexpected<std::uint16_t>(431);
            break;
        }
        if (buf.size() > TESTA_MASSIMA) return std::unexpected<std::uint16_t>(431);
    }
    // This view and those cut from it point into `buf`, which must stay unchanged until the
    // function returns.
    const std::string_view testa(buf.data(), fine_testa);
    if (!util::utf8_valido(testa)) return std::unexpected<std::uint16_t>(400);

    // ---- Request line ---------------------------------------------------------------------------
    std::size_t eol = testa.find("\r\n");
    // A head without headers has no line break: `eol` is npos, the request line is the whole head,
    // and the header loop does not run.
    const std::string_view riga = testa.substr(0, eol);
    std::array<std::string_view, 3> parti;
    {
        std::size_t n = 0, da = 0;
        while (true) {
            const std::size_t sp = riga.find(' ', da);
            // Tested before the store, so a fourth piece cannot run past `parti`. Each space
            // separates: "GET  / HTTP/1.1" with two spaces gives an empty second piece and four in
            // all, hence a 400.
            if (n == 3) return std::unexpected<std::uint16_t>(400);
            parti[n++] =
                riga.substr(da, sp == std::string_view::npos ? std::string_view::npos : sp - da);
            if (sp == std::string_view::npos) break;
            da = sp + 1;
        }
        if (n != 3) return std::unexpected<std::uint16_t>(400);
    }
    const std::string_view metodo = parti[0], destinazione = parti[1], versione = parti[2];
    if (metodo.empty() || metodo.size() > 10 ||
        !std::all_of(metodo.begin(), metodo.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return std::unexpected<std::uint16_t>(400);
    if (versione != "HTTP/1.1" && versione != "HTTP/1.0")
        return std::unexpected<std::uint16_t>(505);
    // Only printable ASCII without spaces passes, so other characters must arrive percent-encoded.
    // They are not decoded here.
    if (destinazione.empty() || destinazione.size() > DESTINAZIONE_MASSIMA ||
        destinazione[0] != '/' ||
        !std::all_of(destinazione.begin(), destinazione.end(),
                     [](char c) { return c >= 0x21 && c <= 0x7E; }))
        return std::unexpected<std::uint16_t>(400);

    Letta out;
    Richiesta& q = out.richiesta;
    q.ip = ip;
    q.metodo = std::string(metodo);
    const std::size_t qm = destinazione.find('?');
    q.percorso = std::string(destinazione.substr(0, qm));
    if (qm != std::string_view::npos) q.query = std::string(destinazione.substr(qm + 1));
    // HTTP/1.0 connections close after the reply; no header read below turns this off again.
    out.chiudi = versione == "HTTP/1.0";

    // ---- Headers --------------------------------------------------------------------------------
    std::optional<std::string> tempo, seq, firma, autorizzazione, lunghezza, codifica;
    bool accetta = false;
    std::size_t righe = 0;
    // `eol` is the line break that ends the previous line, and npos once the last line has been
    // taken.
    while (eol != std::string_view::npos) {
        const std::size_t da = eol + 2;
        eol = testa.find("\r\n", da);
        const std::string_view linea =
            testa.substr(da, eol == std::string_view::npos ? std::string_view::npos : eol - da);
        if (++righe > RIGHE_MASSIME) return std::unexpected<std::uint16_t>(431);
        // A line starting with blanks would continue the previous header; folded headers are
        // refused, not joined.
        if (!linea.empty() && (linea[0] == ' ' || linea[0] == '\t'))
            return std::unexpected<std::uint16_t>(400);
        const std::size_t colon = linea.find(':');
        if (colon == std::string_view::npos) return std::unexpected<std::uint16_t>(400);
        const std::string_view nome = linea.substr(0, colon);
        if (nome.empty() || !std::all_of(nome.begin(), nome.end(), tchar))
            return std::unexpected<std::uint16_t>(400);
        const std::string_view valore = rifila(linea.substr(colon + 1));
        // Header names are case-insensitive, so they are compared in lower case.
        std::string basso(nome);
        std::transform(basso.begin(), basso.end(), basso.begin(), minuscola);
        bool ok = true;
        if (basso == "x-qv-seq") {
            ok = una_volta(seq, valore);
        } else if (basso == "x-qv-time") {
            ok = una_volta(tempo, valore);
        } else if (basso == "x-qv-signature") {
            ok = una_volta(firma, valore);
        } else if (basso == "x-qv-macchina") {
            ok = una_volta(q.macchina, valore);
        } else if (basso == "authorization") {
            ok = una_volta(autorizzazione, valore);
            if (ok) {
                // The value is already trimmed, so a header with no token arrives as the six
                // characters "Bearer" and is a 400. The scheme is matched with its exact case.
                if (valore.size() < 7 || !valore.starts_with("Bearer "))
                    return std::unexpected<std::uint16_t>(400);
                const std::string_view token = rifila(valore.substr(7));
                if (token.empty()) return std::unexpected<std::uint16_t>(400);
                q.token = std::string(token);
            }
        } else if (basso == "content-length") {
            ok = una_volta(lunghezza, valore);
            // Digits only, so "+5" is refused, and nine at most: 999999999 fits in 32 bits, so the
            // conversion further down cannot overflow.
            if (ok && (valore.empty() || valore.size() > 9 ||
                       !std::all_of(valore.begin(), valore.end(),
                                    [](char c) { return c >= '0' && c <= '9'; })))
                return std::unexpected<std::uint16_t>(400);
        } else if (basso == "connection") {
            std::size_t a = 0;
            // With `<=` an empty value still gets one pass; after the last entry `a` is one past
            // the size and the loop ends.
            while (a <= valore.size()) {
                std::size_t b = valore.find(',', a);
                if (b == std::string_view::npos) b = valore.size();
                if (uguali_ci(rifila(valore.substr(a, b - a)), "close")) out.chiudi = true;
                a = b + 1;
            }
        } else if (basso == "accept-encoding") {
            // This header may be repeated, and one line that admits gzip is enough.
            accetta = accetta || gzip_fra(valore);
        } else if (basso == "content-encoding") {
            ok = una_volta(codifica, valore);
        } else if (basso == "transfer-encoding") {
            // The body is measured by Content-Length alone, so one sent in chunks could not be
            // delimited.
            return std::unexpected<std::uint16_t>(501);
        }
        if (!ok) return std::unexpected<std::uint16_t>(400);
    }

    // ---- Body limits ----------------------------------------------------------------------------
    const bool trasporto = trasporto_postazione(q.percorso);
    if (lunghezza)
        std::from_chars(lunghezza->data(), lunghezza->data() + lunghezza->size(), out.dichiarata);
    // Body bytes read along with the head: after a first read of 2048 bytes with a 300-byte head
    // and its 4-byte terminator, 1744.
    const std::size_t arrivati = buf.size() - (fine_testa + 4);
    const std::size_t cap = trasporto ? CORPO_TRASPORTO : CORPO_TABLET;
    // Refused on the declared length, before more of the body is read.
    if (out.dichiarata > cap) return std::unexpected<std::uint16_t>(413);
    if (codifica) {
        // Any other encoding, even "identity", is a 415, and so is gzip outside the two
        // workstation paths. The body is only marked here, not unpacked.
        if (!trasporto || !uguali_ci(*codifica, "gzip")) return std::unexpected<std::uint16_t>(415);
        q.gzip = true;
    }
    // Bytes past the declared body would belong to a next request, which has nowhere to be kept,
    // so a client must not send one ahead along with this head.
    if (arrivati > out.dichiarata) return std::unexpected<std::uint16_t>(400);
    out.avanzo.assign(buf, fine_testa + 4);
    // With only some of the three headers the request still goes through, but `firma` is not set.
    if (tempo && seq && firma) q.firma = Firma{*tempo, *seq, *firma};
    q.accetta_gzip = trasporto && accetta;
    return out;
}

std::expected<void, std::uint16_t> leggi_corpo(Flusso& f, Letta& letta, const Tempi& tempi,
                                               Istante inizio) {
    Richiesta& q = letta.richiesta;
    // Set before the first read so that it covers the whole body, and counted from `inizio`, not
    // from now. Other paths keep the deadline the stream already has.
    if (trasporto_postazione(q.percorso)) f.scadenza(inizio + tempi.trasporto, tempi.massimo);
    // Exactly the declared length: growing by doubling would hold up to twice the body.
    std::string corpo;
    corpo.reserve(letta.dichiarata);
    corpo.append(letta.avanzo);
    letta.avanzo = std::string();
    std::array<std::uint8_t, PEZZO> pezzo;
    while (corpo.size() < letta.dichiarata) {
        // Never asks for more than is missing, so nothing beyond this body is taken from the
        // stream. With 5000 declared and 1744 already here, full reads take 2048 and then 1208;
        // with nothing missing, no read is made that could wait.
        const std::size_t manca = std::min(letta.dichiarata - corpo.size(), PEZZO);
        auto r = f.leggi(std::span<std::uint8_t>(pezzo.data(), manca));
        // A failed read is a 408; a peer that ends the stream before the declared length gets a
        // 400.
        if (!r) return std::unexpected<std::uint16_t>(408);
        if (*r == 0) return std::unexpected<std::uint16_t>(400);
        corpo.append(reinterpret_cast<const char*>(pezzo.data()), *r);
    }
    q.corpo = std::move(corpo);
    return {};
}

std::expected<Letta, std::uint16_t> leggi_richiesta(Flusso& f, const Tempi& tempi, Istante inizio,
                                                    const Ip& ip) {
    auto letta = leggi_testa(f, tempi, inizio, ip);
    // Passes the status on as it is, 0 included, and leaves the body unread.
    if (!letta) return letta;
    if (auto c = leggi_corpo(f, *letta, tempi, inizio); !c) return std::unexpected(c.error());
    return letta;
}

}  // namespace ingressi::http
