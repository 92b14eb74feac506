/*
 * Wraps OpenSSL's one-shot digest, HMAC, comparison and random calls, and converts bytes to and
 * from hexadecimal and padded base64. The functions keep no state between calls. Decoders and
 * random functions return nullopt on failure, which stays distinct from an empty result.
 * random_hex is random_bytes passed through hex_lower.
 */
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

namespace util {

Digest sha256(std::span<const std::uint8_t> data) {
    Digest out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Digest out{};
    unsigned int len = 0;
    // An empty span may have a null pointer, so an empty key is passed as a real address with
    // length 0.
    static const std::uint8_t empty = 0;
    HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
         data.data(), data.size(), out.data(), &len);
    return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // CRYPTO_memcmp takes a single length, so unequal sizes are settled first; the constant time
    // concerns the contents only.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex_lower(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        // High half first, so 0x3f becomes "3f".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

// Accepts both letter cases and no prefix or separators. "4A" gives 4 << 4 | 10, which is 74; an
// empty text gives no bytes.
std::optional<Bytes> hex_decode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        // Must come before the shift, because -1 marks a character that is not a digit.
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out.push_back(kB64[v >> 18 & 63]);
        out.push_back(kB64[v >> 12 & 63]);
        out.push_back(kB64[v >> 6 & 63]);
        out.push_back(kB64[v & 63]);
    }
    // One or two bytes remain, and the missing ones count as zero. The single byte 102 gives
    // values 25 and 32, so "Zg==".
    if (i < data.size()) {
        std::uint32_t v = data[i] << 16;
        if (i + 1 < data.size()) v |= data[i + 1] << 8;
        out.push_back(kB64[v >> 18 & 63]);
        out.push_back(kB64[v >> 12 & 63]);
        out.push_back(i + 1 < data.size() ? kB64[v >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Reads groups of four, and one bad character discards the whole result. An empty text gives no
// bytes.
std::optional<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Padding is accepted only in this final group, so two padded texts joined together are
        // refused.
        bool last = i + 4 == text.size();
        int a = val(text[i]), b = val(text[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        char c3 = text[i + 2], c4 = text[i + 3];
        if (c3 == '=') {
            if (!last || c4 != '=') return std::nullopt;
            out.push_back(static_cast<std::uint8_t>(a << 2 | b >> 4));
            continue;
        }
        int c = val(c3);
        if (c < 0) return std::nullopt;
        // One pad leaves two bytes: "Zm8=" has values 25, 38 and 60, giving 102 and 111.
        if (c4 == '=') {
            if (!last) return std::nullopt;
            out.push_back(static_cast<std::uint8_t>(a << 2 | b >> 4));
            out.push_back(static_cast<std::uint8_t>((b & 15) << 4 | c >> 2));
            continue;
        }
        int d = val(c4);
        if (d < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(a << 2 | b >> 4));
        out.push_back(static_cast<std::uint8_t>((b & 15) << 4 | c >> 2));
        out.push_back(static_cast<std::uint8_t>((c & 3) << 6 | d));
    }
    return out;
}

std::optional<Bytes> random_bytes(std::size_t n) {
    Bytes out(n);
    if (n > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    // RAND_bytes takes an int count, hence the limit above. For n of 0 the source is not called
    // and the result is empty, not nullopt.
    if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) return std::nullopt;
    return out;
}

// The text has 2n characters: 16 bytes give 32.
std::optional<std::string> random_hex(std::size_t n) {
    auto b = random_bytes(n);
    if (!b) return std::nullopt;
    return hex_lower(*b);
}

}  // namespace util
