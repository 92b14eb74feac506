#pragma once
// URL-safe base64 without padding: letters, digits, "-" and "_", no "=".

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/crypto.hpp"

namespace util {

std::string base64url_encode(std::span<const std::uint8_t> data);
inline std::string base64url_encode(std::string_view s) {
    return base64url_encode(as_bytes(s));
}

// Strict: only the URL-safe alphabet, no "=" and no white space; a length that leaves a single
// character in the last group, or a last character carrying bits no encoding sets, fails. The
// empty text decodes to no bytes.
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace util
