#pragma once
// Hashes, HMAC, encodings and the operating system's random source (OpenSSL 3).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Digest sha256(std::span<const std::uint8_t> data);
inline Digest sha256(std::string_view s) { return sha256(as_bytes(s)); }

// HMAC-SHA256 as published (a key longer than the block is hashed first).
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
inline Digest hmac_sha256(std::string_view key, std::string_view data) {
    return hmac_sha256(as_bytes(key), as_bytes(data));
}

// Comparison whose time does not depend on where the inputs differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

std::string hex_lower(std::span<const std::uint8_t> data);
std::optional<Bytes> hex_decode(std::string_view hex);

std::string base64_encode(std::span<const std::uint8_t> data);
inline std::string base64_encode(std::string_view s) { return base64_encode(as_bytes(s)); }
// Standard alphabet with padding; white space is not accepted.
std::optional<Bytes> base64_decode(std::string_view text);

// Bytes from the operating system's random source; nullopt when it fails.
std::optional<Bytes> random_bytes(std::size_t n);
// Lower-case hexadecimal of n random bytes; nullopt when the source fails.
std::optional<std::string> random_hex(std::size_t n);

}  // namespace util
