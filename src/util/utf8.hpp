#pragma once
// Strict UTF-8 validation (no overlong forms, no surrogates, nothing past U+10FFFF).

#include <string_view>

namespace util {

bool utf8_valido(std::string_view s);

}  // namespace util
