#pragma once
// Trimming of texts typed by the staff (titles, notes, names, phones, descriptions, colours,
// times): leading and trailing Unicode white space (the characters with the White_Space property)
// is removed; bytes that are not valid UTF-8 are never white space.

#include <string>
#include <string_view>

namespace crm::agenda::text {

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing Unicode white space (a view into `s`).
std::string_view trim(std::string_view s);

// `trim` as an owned string.
inline std::string trimmed(std::string_view s) {
    return std::string(trim(s));
}

}  // namespace crm::agenda::text
