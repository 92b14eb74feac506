#include "util/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace util::unicode {

namespace {

bool is_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_mapped(std::string_view s, bool upper) {
    std::string out(s);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Full case mapping through UTF-16; any failure (invalid UTF-8, a length beyond ICU's int) falls
// back to the ASCII mapping.
std::string mapped(std::string_view s, bool upper) {
    if (is_ascii(s) || s.size() > INT32_MAX / 4) return ascii_mapped(s, upper);
    UErrorCode err = U_ZERO_ERROR;
    int32_t n16 = 0;
    u_strFromUTF8(nullptr, 0, &n16, s.data(), static_cast<int32_t>(s.size()), &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return ascii_mapped(s, upper);
    std::vector<UChar> src(static_cast<std::size_t>(n16) + 1);
    err = U_ZERO_ERROR;
    u_strFromUTF8(src.data(), n16 + 1, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
    if (U_FAILURE(err)) return ascii_mapped(s, upper);

    const auto convert = [&](UChar* dst, int32_t cap, UErrorCode* e) {
        return upper ? u_strToUpper(dst, cap, src.data(), n16, "", e)
                     : u_strToLower(dst, cap, src.data(), n16, "", e);
    };
    // Case mapping can lengthen the text (ß -> SS); retry once with the size ICU asks for.
    std::vector<UChar> dst(static_cast<std::size_t>(n16) + 8);
    err = U_ZERO_ERROR;
    int32_t m = convert(dst.data(), static_cast<int32_t>(dst.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR || m > static_cast<int32_t>(dst.size())) {
        dst.assign(static_cast<std::size_t>(m) + 1, 0);
        err = U_ZERO_ERROR;
        m = convert(dst.data(), static_cast<int32_t>(dst.size()), &err);
    }
    if (U_FAILURE(err)) return ascii_mapped(s, upper);

    int32_t n8 = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &n8, dst.data(), m, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return ascii_mapped(s, upper);
    std::string out(static_cast<std::size_t>(n8), '\0');
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), n8, nullptr, dst.data(), m, &err);
    // A text filling the buffer exactly reports that it is not terminated, which is fine here.
    if (U_FAILURE(err)) return ascii_mapped(s, upper);
    return out;
}

}  // namespace

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim(std::string_view text) {
    if (text.size() > INT32_MAX) return text;  // beyond ICU's indexes; never typed by anyone
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < len) {
        int32_t i = begin;
        UChar32 c = 0;
        U8_NEXT(p, i, len, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t i = end;
        UChar32 c = 0;
        U8_PREV(p, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_lower(std::string_view text) {
    return mapped(text, false);
}

std::string to_upper(std::string_view text) {
    return mapped(text, true);
}

}  // namespace util::unicode
