/*
 * Trims white space from both ends of a UTF-8 text by decoding one sequence at a time, forwards
 * from the start and then backwards from the end. Each pass stops at the first sequence that is
 * not white space or that `decode` rejects. The result points into the caller's bytes, so it must
 * not outlive them.
 */
#include "crm/agenda/text.hpp"

#include <cstddef>
#include <optional>

namespace crm::agenda::text {

namespace {

struct Decoded {
    char32_t cp;
    std::size_t len;
};

// The UTF-8 sequence starting at `s[i]`, or none when it is not a well-formed one.
std::optional<Decoded> decode(std::string_view s, std::size_t i) {
    // Needs `i` inside `s`. The cast matters where char is signed: a lead byte would be negative
    // and pass the ASCII test.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) return Decoded{b0, 1};
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E3 80 80 goes 0x3, 0xC0, 0x3000.
        cp = (cp << 6) | (b & 0x3F);
    }
    return Decoded{cp, len};
}

}  // namespace

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto d = decode(s, begin);
        if (!d || !is_white_space(d->cp)) break;
        begin += d->len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Start of the last sequence: step back over at most three continuation bytes.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        auto d = decode(s, start);
        // The sequence must end exactly at `end`: in a space followed by a stray 0x80, the space
        // decodes with length 1, so trimming stops.
        if (!d || start + d->len != end || !is_white_space(d->cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace crm::agenda::text
