#include "util/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace util::gzip {

namespace {
constexpr std::size_t kPezzo = 64 * 1024;
// zlib counts in uInt: feed at most this much input per call.
constexpr std::size_t kMaxIn = UINT_MAX / 2;
}  // namespace

std::expected<std::string, std::string> comprimi(std::span<const std::uint8_t> data, int level) {
    z_stream z{};
    // 15 + 16: a gzip wrapper with the default header (no name, no comment, mtime 0).
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(std::string(z.msg ? z.msg : "deflateInit2"));
    std::string out;
    std::size_t pos = 0;
    int rc = Z_OK;
    do {
        const std::size_t n = std::min(data.size() - pos, kMaxIn);
        z.next_in = const_cast<Bytef*>(data.data() + pos);
        z.avail_in = static_cast<uInt>(n);
        pos += n;
        const int flush = pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            const std::size_t old = out.size();
            out.resize(old + kPezzo);
            z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
            z.avail_out = static_cast<uInt>(kPezzo);
            rc = deflate(&z, flush);
            out.resize(old + kPezzo - z.avail_out);
            if (rc == Z_STREAM_ERROR) {
                deflateEnd(&z);
                return std::unexpected(std::string("deflate"));
            }
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    } while (pos < data.size());
    deflateEnd(&z);
    return out;
}

struct Compressore::Stato {
    z_stream z{};
    bool pronto = false;
    ~Stato() {
        if (pronto) deflateEnd(&z);
    }
    void passa(std::span<const std::uint8_t> dati, int flush, std::string& uscita) {
        std::size_t pos = 0;
        int rc = Z_OK;
        do {
            const std::size_t n = std::min(dati.size() - pos, kMaxIn);
            z.next_in = const_cast<Bytef*>(dati.data() + pos);
            z.avail_in = static_cast<uInt>(n);
            pos += n;
            const int f = pos == dati.size() ? flush : Z_NO_FLUSH;
            do {
                // Room for the output of this input, roughly: deflate seldom grows text.
                const std::size_t spazio = std::max<std::size_t>(kPezzo, z.avail_in / 2);
                const std::size_t prima = uscita.size();
                uscita.resize(prima + spazio);
                z.next_out = reinterpret_cast<Bytef*>(uscita.data() + prima);
                z.avail_out = static_cast<uInt>(spazio);
                rc = deflate(&z, f);
                uscita.resize(prima + spazio - z.avail_out);
            } while (z.avail_out == 0 || (f == Z_FINISH && rc != Z_STREAM_END));
        } while (pos < dati.size());
    }
};

Compressore::Compressore() : s_(std::make_unique<Stato>()) {}
Compressore::Compressore(Compressore&&) noexcept = default;
Compressore& Compressore::operator=(Compressore&&) noexcept = default;
Compressore::~Compressore() = default;

std::expected<Compressore, std::string> Compressore::crea(int level) {
    Compressore c;
    z_stream& z = c.s_->z;
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(std::string(z.msg ? z.msg : "deflateInit2"));
    c.s_->pronto = true;
    return c;
}

void Compressore::dai(std::span<const std::uint8_t> dati, std::string& uscita) {
    if (!dati.empty()) s_->passa(dati, Z_NO_FLUSH, uscita);
}

void Compressore::fine(std::string& uscita) {
    s_->passa({}, Z_FINISH, uscita);
}

// ---- CompressoreParallelo ----

namespace {
constexpr std::size_t kFinestra = 32 * 1024;
}  // namespace

struct CompressoreParallelo::Stato {
    struct Blocco {
        std::string in, dizionario, out;
        std::size_t lunghezza = 0;  // of `in`, which goes once compressed
        bool ultimo = false, pronto = false;
        std::uint32_t crc = 0;
        std::string errore;
    };

    Opzioni o;
    std::mutex m;
    std::condition_variable lavoro, pronti;
    std::deque<std::shared_ptr<Blocco>> coda;  // every block not yet written, in order
    std::size_t prossimo = 0;                  // blocks of `coda` already taken by a worker
    bool basta = false;
    std::vector<std::thread> fili;
    std::string corrente;  // input of the block being filled
    // Buffers of blocks already written, kept for the next blocks: no fresh memory per block.
    std::vector<std::string> liberi_in, liberi_out;
    std::string coda_in;  // the last 32 KiB of the input handed out
    std::uint32_t crc = 0;
    std::uint64_t totale = 0;
    std::string errore;
    bool testa = false;  // the member's header was written

    // The header as Compressore writes it: no name, no comment, modification time 0, Unix.
    void scrivi_testa(std::string& uscita) {
        if (testa) return;
        testa = true;
        static constexpr char h[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
        uscita.append(h, sizeof h);
    }

    ~Stato() {
        {
            std::lock_guard l(m);
            basta = true;
        }
        lavoro.notify_all();
        for (auto& t : fili) t.join();
    }

    static void comprimi(z_stream& z, Blocco& b) {
        deflateReset(&z);
        if (!b.dizionario.empty())
            deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(b.dizionario.data()),
                                 static_cast<uInt>(b.dizionario.size()));
        z.next_in = reinterpret_cast<Bytef*>(b.in.data());
        z.avail_in = static_cast<uInt>(b.in.size());
        const int flush = b.ultimo ? Z_FINISH : Z_SYNC_FLUSH;
        b.out.clear();
        int rc = Z_OK;
        do {
            const std::size_t prima = b.out.size();
            const std::size_t spazio = deflateBound(&z, z.avail_in) + 64;
            b.out.resize_and_overwrite(prima + spazio, [](char*, std::size_t n) { return n; });
            z.next_out = reinterpret_cast<Bytef*>(b.out.data() + prima);
            z.avail_out = static_cast<uInt>(spazio);
            rc = deflate(&z, flush);
            b.out.resize(prima + spazio - z.avail_out);
            if (rc == Z_STREAM_ERROR) {
                b.errore = z.msg ? z.msg : "deflate";
                break;
            }
        } while (z.avail_out == 0 || (b.ultimo && rc != Z_STREAM_END));
        b.crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(b.in.data()), static_cast<uInt>(b.in.size())));
        b.dizionario.clear();
    }

    void lavora(z_stream* z) {
        for (;;) {
            std::shared_ptr<Blocco> b;
            {
                std::unique_lock l(m);
                lavoro.wait(l, [&] { return basta || prossimo < coda.size(); });
                if (prossimo >= coda.size()) return;
                b = coda[prossimo++];
            }
            comprimi(*z, *b);
            {
                std::lock_guard l(m);
                b->pronto = true;
            }
            pronti.notify_all();
        }
    }

    // Writes the finished blocks at the head of the queue; with `tutti`, waits for every block,
    // else only while more than twice as many blocks as threads are queued.
    void scrivi(std::string& uscita, bool tutti) {
        std::unique_lock l(m);
        for (;;) {
            while (!coda.empty() && coda.front()->pronto) {
                auto b = coda.front();
                coda.pop_front();
                --prossimo;
                l.unlock();
                if (!b->errore.empty() && errore.empty()) errore = b->errore;
                uscita += b->out;
                b->in.clear();
                b->out.clear();
                liberi_in.push_back(std::move(b->in));
                liberi_out.push_back(std::move(b->out));
                crc = static_cast<std::uint32_t>(
                    crc32_combine(crc, b->crc, static_cast<z_off_t>(b->lunghezza)));
                l.lock();
            }
            const bool aspetta = tutti ? !coda.empty() : coda.size() > 2 * fili.size();
            if (!aspetta) return;
            pronti.wait(l, [&] { return coda.front()->pronto; });
        }
    }

    void manda(bool ultimo, std::string& uscita) {
        auto b = std::make_shared<Blocco>();
        b->in = std::move(corrente);
        corrente.clear();
        if (!liberi_in.empty()) {
            corrente = std::move(liberi_in.back());
            liberi_in.pop_back();
        }
        corrente.reserve(o.blocco);
        if (!liberi_out.empty()) {
            b->out = std::move(liberi_out.back());
            liberi_out.pop_back();
        }
        b->dizionario = coda_in;
        b->ultimo = ultimo;
        b->lunghezza = b->in.size();
        // The dictionary of the next block: the last 32 KiB of all the input so far.
        if (b->in.size() >= kFinestra) {
            coda_in.assign(b->in, b->in.size() - kFinestra, kFinestra);
        } else {
            coda_in += b->in;
            if (coda_in.size() > kFinestra) coda_in.erase(0, coda_in.size() - kFinestra);
        }
        {
            std::lock_guard l(m);
            coda.push_back(std::move(b));
        }
        lavoro.notify_one();
        scrivi(uscita, false);
    }
};

CompressoreParallelo::CompressoreParallelo() : s_(std::make_unique<Stato>()) {}
CompressoreParallelo::CompressoreParallelo(CompressoreParallelo&&) noexcept = default;
CompressoreParallelo& CompressoreParallelo::operator=(CompressoreParallelo&&) noexcept = default;
CompressoreParallelo::~CompressoreParallelo() = default;

std::expected<CompressoreParallelo, std::string> CompressoreParallelo::crea(Opzioni o) {
    o.fili = std::max(o.fili, 1);
    o.blocco = std::clamp<std::size_t>(o.blocco, kFinestra, std::size_t{64} << 20);
    CompressoreParallelo c;
    c.s_->o = o;
    // One stream per worker, checked here so that a bad level fails at once.
    std::vector<std::unique_ptr<z_stream>> flussi;
    for (int i = 0; i < o.fili; ++i) {
        auto z = std::make_unique<z_stream>();
        if (deflateInit2(z.get(), o.livello, Z_DEFLATED, -15, 8,
                         o.solo_huffman ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY) != Z_OK) {
            std::string msg = z->msg ? z->msg : "deflateInit2";
            for (auto& f : flussi) deflateEnd(f.get());
            return std::unexpected(msg);
        }
        flussi.push_back(std::move(z));
    }
    Stato* s = c.s_.get();
    for (auto& f : flussi) {
        s->fili.emplace_back([s, z = f.release()] {
            s->lavora(z);
            deflateEnd(z);
            delete z;
        });
    }
    c.s_->crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    return c;
}

void CompressoreParallelo::dai(std::span<const std::uint8_t> dati, std::string& uscita) {
    Stato& s = *s_;
    s.scrivi_testa(uscita);
    if (s.corrente.capacity() < s.o.blocco) s.corrente.reserve(s.o.blocco);
    while (!dati.empty()) {
        const std::size_t n = std::min(dati.size(), s.o.blocco - s.corrente.size());
        s.corrente.append(reinterpret_cast<const char*>(dati.data()), n);
        s.totale += n;
        dati = dati.subspan(n);
        if (s.corrente.size() == s.o.blocco) s.manda(false, uscita);
    }
}

std::expected<void, std::string> CompressoreParallelo::fine(std::string& uscita) {
    Stato& s = *s_;
    s.scrivi_testa(uscita);
    s.manda(true, uscita);
    s.scrivi(uscita, true);
    if (!s.errore.empty()) return std::unexpected(s.errore);
    const std::uint32_t dimensione = static_cast<std::uint32_t>(s.totale & 0xffffffffu);
    for (std::uint32_t v : {s.crc, dimensione})
        for (int i = 0; i < 4; ++i) uscita.push_back(static_cast<char>(v >> (8 * i) & 0xff));
    return {};
}

namespace {

// Output kept by the first pass: a member that decodes to more is decoded twice, the first time
// only to count, so the second can write into memory of exactly the right size. Growing one
// buffer by doubling would hold up to twice the cap, and half again while it copies.
constexpr std::size_t kPrimo = 16u << 20;

// Inflates the one member of `data`, handing each piece of output to `pezzo(p, n)` (false stops
// with TroppoGrande). The total output is counted against `tetto`: one byte past it is
// TroppoGrande. The answer is the total. With `dest` (room for `tetto` bytes) the output goes
// straight there, in place of a small buffer of its own.
template <class Pezzo>
std::expected<std::size_t, ErroreGzip> gonfia(std::span<const std::uint8_t> data, std::size_t tetto,
                                              std::uint8_t* dest, Pezzo&& pezzo) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::unexpected(ErroreGzip::Corrotto);
    struct Fine {
        z_stream* z;
        ~Fine() { inflateEnd(z); }
    } fine{&z};
    std::array<std::uint8_t, kPezzo> buf;
    std::size_t pos = 0, totale = 0;
    while (true) {
        if (z.avail_in == 0 && pos < data.size()) {
            const std::size_t n = std::min(data.size() - pos, kMaxIn);
            z.next_in = const_cast<Bytef*>(data.data() + pos);
            z.avail_in = static_cast<uInt>(n);
            pos += n;
        }
        // Into `dest` while it has room; then (and without it) into the buffer, whose bytes past
        // the cap are the probe that finds output too large.
        std::uint8_t* uscita = buf.data();
        std::size_t spazio = buf.size();
        if (dest && totale < tetto) {
            uscita = dest + totale;
            spazio = std::min(tetto - totale, kMaxIn);
        }
        z.next_out = uscita;
        z.avail_out = static_cast<uInt>(spazio);
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t n = spazio - z.avail_out;
        if (n > tetto - totale) return std::unexpected(ErroreGzip::TroppoGrande);
        totale += n;
        if (n && !pezzo(uscita, n)) return std::unexpected(ErroreGzip::TroppoGrande);
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && pos == data.size())
            return std::unexpected(ErroreGzip::Corrotto);  // truncated
        if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(ErroreGzip::Corrotto);
    }
    if (z.avail_in != 0 || pos != data.size()) return std::unexpected(ErroreGzip::Corrotto);
    return totale;
}

}  // namespace

std::expected<std::string, ErroreGzip> decomprimi(std::span<const std::uint8_t> data,
                                                  std::size_t tetto) {
    std::string out;
    bool tenuto = true;
    auto totale = gonfia(data, tetto, nullptr, [&](const std::uint8_t* p, std::size_t n) {
        if (!tenuto) return true;
        if (out.size() + n > kPrimo) {
            tenuto = false;
            out = std::string();
            return true;
        }
        if (out.size() + n > out.capacity())
            out.reserve(std::min(kPrimo, std::max(out.size() + n, 2 * out.capacity())));
        out.append(reinterpret_cast<const char*>(p), n);
        return true;
    });
    if (!totale) return std::unexpected(totale.error());
    if (tenuto) return out;
    // The second pass writes straight into the answer's own memory; the first pass's goes back
    // first (assigning an empty string would keep it as capacity).
    std::string().swap(out);
    const std::size_t voluto = *totale;
    bool uguale = false;
    // The room handed to the writer may be larger than asked (it grows from the old capacity):
    // the cap is the size counted, which keeps every byte inside the answer's memory.
    out.resize_and_overwrite(voluto, [&](char* dest, std::size_t) {
        auto ancora = gonfia(data, voluto, reinterpret_cast<std::uint8_t*>(dest),
                             [](const std::uint8_t*, std::size_t) { return true; });
        uguale = ancora && *ancora == voluto;
        return uguale ? voluto : 0;
    });
    if (!uguale) return std::unexpected(ErroreGzip::Corrotto);
    return out;
}

struct Gonfiatore::Stato {
    z_stream z{};
    bool pronto = false;  // inflateInit2 succeeded
    bool finito = false;  // the member's end was reached
    std::size_t tetto = 0, totale = 0;
    std::span<const std::uint8_t> dati;  // given and not yet handed to zlib
    std::array<std::uint8_t, kPezzo> buf;
    ~Stato() {
        if (pronto) inflateEnd(&z);
    }
};

Gonfiatore::Gonfiatore(std::size_t tetto) : s_(std::make_unique<Stato>()) {
    s_->tetto = tetto;
    s_->pronto = inflateInit2(&s_->z, 15 + 16) == Z_OK;
}

Gonfiatore::~Gonfiatore() = default;

void Gonfiatore::dai(std::span<const std::uint8_t> dati) {
    s_->dati = dati;
}

std::expected<std::span<const std::uint8_t>, ErroreGzip> Gonfiatore::prendi() {
    Stato& s = *s_;
    if (!s.pronto) return std::unexpected(ErroreGzip::Corrotto);
    for (;;) {
        if (s.z.avail_in == 0 && !s.dati.empty()) {
            const std::size_t n = std::min(s.dati.size(), kMaxIn);
            s.z.next_in = const_cast<Bytef*>(s.dati.data());
            s.z.avail_in = static_cast<uInt>(n);
            s.dati = s.dati.subspan(n);
        }
        if (s.finito) {
            // Anything after the member.
            if (s.z.avail_in != 0) return std::unexpected(ErroreGzip::Corrotto);
            return std::span<const std::uint8_t>{};
        }
        if (s.z.avail_in == 0) return std::span<const std::uint8_t>{};
        s.z.next_out = s.buf.data();
        s.z.avail_out = static_cast<uInt>(s.buf.size());
        const int rc = inflate(&s.z, Z_NO_FLUSH);
        const std::size_t n = s.buf.size() - s.z.avail_out;
        if (n > s.tetto - s.totale) return std::unexpected(ErroreGzip::TroppoGrande);
        s.totale += n;
        if (rc == Z_STREAM_END) {
            s.finito = true;
            if (s.z.avail_in != 0 || !s.dati.empty()) return std::unexpected(ErroreGzip::Corrotto);
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return std::unexpected(ErroreGzip::Corrotto);
        } else if (n == 0 && s.z.avail_in != 0 && rc == Z_BUF_ERROR) {
            return std::unexpected(ErroreGzip::Corrotto);  // stuck with input left
        }
        if (n) return std::span<const std::uint8_t>(s.buf.data(), n);
    }
}

std::expected<void, ErroreGzip> Gonfiatore::chiudi() const {
    if (!s_->pronto || !s_->finito) return std::unexpected(ErroreGzip::Corrotto);
    return {};
}

}  // namespace util::gzip
