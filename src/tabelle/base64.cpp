/*
 * Decodes base64 text to bytes in two passes, or answers an Italian message for the first fault
 * met. The first pass checks characters and where padding stands, using a lookup table built at
 * compile time; the length check follows. The second pass can then turn groups of four characters
 * into bytes without checking the table's answers again. Empty text gives an empty vector.
 */
#include "tabelle/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace tabelle {

namespace {

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    // Zero is the value of 'A', so bytes outside the alphabet need a negative mark.
    for (auto& x : t) x = -1;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto TABLE = make_table();

// Spaces, control bytes and bytes from 0x7F up are shown in hex, so a stray UTF-8 byte cannot
// break the message.
std::string shown(char c) {
    const auto u = static_cast<std::uint8_t>(c);
    if (u >= 0x21 && u < 0x7F) return fmt::format("«{}»", c);
    return fmt::format("0x{:02X}", u);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> base64_rigoroso(std::string_view text) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r')
            return std::unexpected(
                fmt::format("base64 non valido: a capo alla posizione {}", i + 1));
        if (c == '=') {
            // Padding may fill only the last two places: "QUI=" and "QQ==" pass, "Q===" and "QU=I"
            // do not.
            const bool tail =
                i + 2 >= n && text.substr(i).find_first_not_of('=') == std::string_view::npos;
            if (!tail)
                return std::unexpected(
                    fmt::format("base64 non valido: «=» fuori posto alla posizione {}", i + 1));
            continue;
        }
        if (TABLE[static_cast<std::uint8_t>(c)] < 0)
            return std::unexpected(
                fmt::format("base64 non valido: carattere {} alla posizione {}", shown(c), i + 1));
    }
    if (n % 4 != 0)
        return std::unexpected(fmt::format(
            "base64 non valido: la lunghezza {} non e' un multiplo di 4 (manca il riempimento «=»)",
            n));
    std::vector<std::uint8_t> out;
    out.reserve(n / 4 * 3);
    for (std::size_t i = 0; i < n; i += 4) {
        const int a = TABLE[static_cast<std::uint8_t>(text[i])];
        const int b = TABLE[static_cast<std::uint8_t>(text[i + 1])];
        const bool pad2 = text[i + 2] == '=';
        const bool pad1 = text[i + 3] == '=';
        const int c = pad2 ? 0 : TABLE[static_cast<std::uint8_t>(text[i + 2])];
        const int d = pad1 ? 0 : TABLE[static_cast<std::uint8_t>(text[i + 3])];
        // "TQ==" gives 19 and 16, hence the one byte 77; "TR==" ends in 17, whose low four bits
        // are not zero, and is refused.
        if ((pad2 && (b & 0x0F) != 0) || (!pad2 && pad1 && (c & 0x03) != 0))
            return std::unexpected(
                std::string("base64 non valido: bit di avanzo non nulli nell'ultimo gruppo"));
        out.push_back(static_cast<std::uint8_t>(a << 2 | b >> 4));
        if (!pad2) out.push_back(static_cast<std::uint8_t>((b & 0x0F) << 4 | c >> 2));
        if (!pad1) out.push_back(static_cast<std::uint8_t>((c & 0x03) << 6 | d));
    }
    return out;
}

}  // namespace tabelle
