#pragma once
// Strict standard base64 (RFC 4648, "+" and "/", "=" padding required) that says why it refuses:
// a line break, a character outside the alphabet, a misplaced "=", a length that is not a multiple
// of four, or spare bits of the last character that are not zero.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tabelle {

std::expected<std::vector<std::uint8_t>, std::string> base64_rigoroso(std::string_view text);

}  // namespace tabelle
