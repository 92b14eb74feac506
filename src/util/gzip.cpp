#include "util/gzip.hpp"

#include <zlib.h>

#include <algorithm>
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

std::expected<std::string, ErroreGzip> decomprimi(std::span<const std::uint8_t> data,
                                                  std::size_t tetto) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::unexpected(ErroreGzip::Corrotto);
    std::string out;
    std::size_t pos = 0;
    int rc = Z_OK;
    auto fine = [&](std::expected<std::string, ErroreGzip> r) {
        inflateEnd(&z);
        return r;
    };
    while (true) {
        if (z.avail_in == 0 && pos < data.size()) {
            const std::size_t n = std::min(data.size() - pos, kMaxIn);
            z.next_in = const_cast<Bytef*>(data.data() + pos);
            z.avail_in = static_cast<uInt>(n);
            pos += n;
        }
        // Room up to the cap, plus one probe byte past it.
        const std::size_t room = std::min(kPezzo, tetto + 1 - out.size());
        const std::size_t old = out.size();
        out.resize(old + room);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
        z.avail_out = static_cast<uInt>(room);
        rc = inflate(&z, Z_NO_FLUSH);
        out.resize(old + room - z.avail_out);
        if (out.size() > tetto) return fine(std::unexpected(ErroreGzip::TroppoGrande));
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && pos == data.size())
            return fine(std::unexpected(ErroreGzip::Corrotto));  // truncated
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fine(std::unexpected(ErroreGzip::Corrotto));
    }
    if (z.avail_in != 0 || pos != data.size()) return fine(std::unexpected(ErroreGzip::Corrotto));
    return fine(std::move(out));
}

}  // namespace util::gzip
