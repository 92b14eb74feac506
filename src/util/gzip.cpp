#include "util/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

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
