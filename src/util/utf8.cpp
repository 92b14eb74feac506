/*
 * Checks, writes, cuts and repairs UTF-8 byte by byte, without a library. utf8_valido decodes each
 * sequence and tests the resulting code point, while utf8_sequence tests the bytes against the
 * ranges of utf8_testa, because a repair must also know how many bytes to replace. utf8_lossy
 * joins the two: valid text is copied at once, other text is rebuilt piece by piece. citazione
 * relies on taglia_utf8 for a cut that does not split a character. The functions share no state.
 */
#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace util {

namespace {

// Length of the well-formed sequence at the start of `s`, or 0 with `bad` set to the length of
// the maximal ill-formed subpart to replace with one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Reads the first byte unchecked, so `s` must not be empty; the loop in utf8_lossy sees to
    // that.
    const auto testa = utf8_testa(b(0));
    if (!testa) {
        bad = 1;
        return 0;
    }
    const std::size_t need = static_cast<std::size_t>(testa->segue);
    const unsigned char lo = testa->min, hi = testa->max;
    for (std::size_t i = 1; i <= need; ++i) {
        unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (i >= s.size() || b(i) < min || b(i) > max) {
            // The i bytes before the failing one fit together and go as one unit. E2 82 41 fails
            // at i = 2, so two bytes become one U+FFFD and the "A" is read afresh.
            bad = i;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

bool utf8_valido(std::string_view s) {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        const unsigned char c = p[i];
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before its bytes are read.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // A value that a shorter form could hold is overlong: C0 80 decodes to 0, which is below
        // 0x80.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Puts the high bits in the lead byte and six bits in each following byte: U+20AC becomes E2 82
// AC.
void aggiungi_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string_view taglia_utf8(std::string_view s, std::size_t massimo) {
    if (s.size() <= massimo) return s;
    // s[n] is the first byte left out. While it is a continuation byte the cut lies inside a
    // character, so it moves back: "aé" cut at 2 finds A9 there and gives "a".
    std::size_t n = massimo;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

std::string citazione(std::string_view s, std::size_t massimo) {
    if (s.size() <= massimo) return std::string(s);
    std::string out(taglia_utf8(s, massimo));
    // The ellipsis comes on top of the limit, so a cut result can have up to massimo + 3 bytes.
    out += "\u2026";
    return out;
}

std::string utf8_lossy(std::string_view s) {
    if (utf8_valido(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        // Either n or bad is at least 1, so the loop always moves on.
        std::size_t bad = 0, n = utf8_sequence(s.substr(i), bad);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

}  // namespace util
