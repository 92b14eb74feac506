/*
 * Trims, case-maps, folds and normalizes UTF-8 text with ICU. Trimming walks the bytes in place,
 * while the other operations go through UTF-16, the form ICU's string functions take: to_utf16,
 * one or more ICU steps through run_step, then to_utf8; mapped makes the same round trip by itself
 * for both cases. Where the output size is not known, a call either measures first or guesses a
 * size and repeats with the one ICU reports. Pure ASCII text skips ICU in the case mappings, in
 * search_key and in nfc. A failure on the way never reaches the caller as an error: the result is
 * then the ASCII mapping or, in nfc, the text as it came.
 */
#include "util/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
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

// Changes the letters A-Z or a-z and nothing else, so the length stays the same and bytes from
// 0x80 up pass through untouched. That makes it usable as the fallback for text that is not valid
// UTF-8.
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
    // UTF-16 never needs more units than UTF-8 needs bytes, so the size limit keeps both the
    // int32_t casts and n16 + 1 in range.
    if (is_ascii(s) || s.size() > INT32_MAX / 4) return ascii_mapped(s, upper);
    UErrorCode err = U_ZERO_ERROR;
    int32_t n16 = 0;
    // With no buffer and capacity 0 ICU only counts the units. Overflow is therefore the expected
    // outcome here; any other failure means that the input cannot be converted.
    u_strFromUTF8(nullptr, 0, &n16, s.data(), static_cast<int32_t>(s.size()), &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return ascii_mapped(s, upper);
    std::vector<UChar> src(static_cast<std::size_t>(n16) + 1);
    // ICU functions return at once when they are handed an error code that already holds a
    // failure, so the overflow of the counting call must be cleared before the real one.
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
    // On overflow m is the full length needed, not the length written. Ten "ß" make n16 10 and a
    // buffer of 18 units; upper-casing needs 20, so the second call gets 21.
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

// UTF-8 to UTF-16; none on invalid input or a length beyond ICU's int.
bool to_utf16(std::string_view s, std::u16string& out) {
    if (s.size() > INT32_MAX / 4) return false;
    UErrorCode err = U_ZERO_ERROR;
    int32_t n16 = 0;
    u_strFromUTF8(nullptr, 0, &n16, s.data(), static_cast<int32_t>(s.size()), &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
    // One unit more than the text leaves room for the terminator ICU writes; the resize below
    // takes it off again, so that size() counts text alone.
    out.assign(static_cast<std::size_t>(n16) + 1, u'\0');
    err = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), n16 + 1, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
    if (U_FAILURE(err)) return false;
    out.resize(static_cast<std::size_t>(n16));
    return true;
}

// UTF-16 to UTF-8, measured first and then written into a string of exactly that size. False when
// ICU refuses the text, as it does for an unpaired surrogate.
bool to_utf8(const std::u16string& s, std::string& out) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n8 = 0;
    u_strToUTF8(nullptr, 0, &n8, s.data(), static_cast<int32_t>(s.size()), &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
    out.assign(static_cast<std::size_t>(n8), '\0');
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), n8, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
    return !U_FAILURE(err);
}

// One ICU step from `in` into `out`, retried once with the size ICU asks for.
template <class Step>
bool run_step(const std::u16string& in, std::u16string& out, Step step) {
    // The spare units let a text that grows a little pass in one call. `in` and `out` must be
    // different strings, since `out` is overwritten before `in` is read.
    out.assign(in.size() + 16, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t m = step(in.data(), static_cast<int32_t>(in.size()), out.data(),
                     static_cast<int32_t>(out.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR || m > static_cast<int32_t>(out.size())) {
        out.assign(static_cast<std::size_t>(m) + 1, u'\0');
        err = U_ZERO_ERROR;
        m = step(in.data(), static_cast<int32_t>(in.size()), out.data(),
                 static_cast<int32_t>(out.size()), &err);
    }
    if (U_FAILURE(err)) return false;
    out.resize(static_cast<std::size_t>(m));
    return true;
}

bool normalize(const UNormalizer2* form, const std::u16string& in, std::u16string& out) {
    // nfd_form() and nfc_form() give null when ICU cannot supply the normalizer; here that becomes
    // an ordinary failure, which callers answer with their fallback.
    if (!form) return false;
    return run_step(in, out,
                    [form](const UChar* s, int32_t n, UChar* d, int32_t cap, UErrorCode* e) {
                        return unorm2_normalize(form, s, n, d, cap, e);
                    });
}

// The instance belongs to ICU and is shared: it must not be closed. The same holds for nfc_form().
const UNormalizer2* nfd_form() {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* form = unorm2_getNFDInstance(&err);
    return U_FAILURE(err) ? nullptr : form;
}

const UNormalizer2* nfc_form() {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* form = unorm2_getNFCInstance(&err);
    return U_FAILURE(err) ? nullptr : form;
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
        // U8_NEXT moves i past one code point and makes c negative on an ill-formed sequence.
        // `begin` follows only once the code point proved to be white space: for C2 A0 61 it goes
        // to 2 (U+00A0), then stays there at the "a".
        U8_NEXT(p, i, len, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t i = end;
        UChar32 c = 0;
        // The backward walk stops at `begin`, so it cannot enter what was already trimmed; a text
        // of white space alone has end equal to begin and gives an empty view.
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

std::string search_key(std::string_view text) {
    if (is_ascii(text)) return ascii_mapped(text, false);
    std::u16string src, folded, bare, composed;
    if (!to_utf16(text, src)) return ascii_mapped(text, false);
    // Folding first: it can itself bring marks ("İ" folds to "i" and a combining dot).
    const bool ok = run_step(src, folded,
                             [](const UChar* s, int32_t n, UChar* d, int32_t cap, UErrorCode* e) {
                                 return u_strFoldCase(d, cap, s, n, U_FOLD_CASE_DEFAULT, e);
                             }) &&
                    normalize(nfd_form(), folded, bare);
    if (!ok) return ascii_mapped(text, false);
    std::u16string kept;
    kept.reserve(bare.size());
    // Going by UTF-16 units is enough: half of a surrogate pair has the surrogate category, not
    // the mark category, so both halves are kept together.
    for (const char16_t c : bare) {
        // Nonspacing marks are BMP code points except a few historic ones, which stay.
        if (u_charType(c) == U_NON_SPACING_MARK) continue;
        // The dotless i has no decomposition, so removing marks would not bring it to "i"; it
        // needs this replacement of its own.
        kept.push_back(c == u'\u0131' ? u'i' : c);
    }
    std::string out;
    // Recomposition matters for what decomposition split without producing marks, such as Hangul
    // syllables, which would otherwise stay as separate letters in the key.
    if (!normalize(nfc_form(), kept, composed) || !to_utf8(composed, out))
        return ascii_mapped(text, false);
    return out;
}

std::string nfc(std::string_view text) {
    // ASCII is already in form C, so it needs no conversion.
    if (is_ascii(text)) return std::string(text);
    std::u16string src, composed;
    std::string out;
    if (!to_utf16(text, src) || !normalize(nfc_form(), src, composed) || !to_utf8(composed, out))
        return std::string(text);
    return out;
}

}  // namespace util::unicode
