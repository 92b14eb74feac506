#pragma once
// Unicode text helpers over ICU for text typed by people: trimming of Unicode white space and
// full (locale-independent) lower- and upper-casing of UTF-8 text.
//
// Text that is not valid UTF-8 is never refused: the case mappings then fold ASCII letters only and
// leave every other byte as it is; trimming stops at the first byte that is not white space.

#include <string>
#include <string_view>

namespace util::unicode {

// True for a code point with the Unicode White_Space property (space, tab, line breaks, U+00A0,
// U+2000..U+200A, U+3000 ...).
bool is_white_space(char32_t c);

// `text` without leading and trailing Unicode white space (a view into `text`).
std::string_view trim(std::string_view text);

// Full Unicode lower-casing with the root locale ("ÈLIA" -> "èlia", "İ" -> "i̇").
std::string to_lower(std::string_view text);

// Full Unicode upper-casing with the root locale ("ß" -> "SS").
std::string to_upper(std::string_view text);

// The key under which a search compares texts: full case folding, then canonical decomposition
// without the nonspacing marks (accents, cedillas, tildes), the dotless i read as i, recomposed.
// "Ñúñez", "NUNEZ" and "nunez" share one key, so do "İpek", "ıpek" and "Ipek", "Straße" and
// "STRASSE". ASCII text is only lower-cased.
std::string search_key(std::string_view text);

// `text` in Unicode normalization form C ("Nicolo" + U+0300 -> "Nicolò").
std::string nfc(std::string_view text);

}  // namespace util::unicode
