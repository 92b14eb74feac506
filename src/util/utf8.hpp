#pragma once
// Strict UTF-8 validation (no overlong forms, no surrogates, nothing past U+10FFFF), UTF-8 written,
// cut and mended, and the quoting of a value in an error message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

bool utf8_valido(std::string_view s);

// The longest part of a value that an error message quotes, in bytes: a message must not grow
// with what a caller sent.
inline constexpr std::size_t CITAZIONE_MASSIMA = 200;

// Appends code point `cp` as UTF-8 (a surrogate as three bytes, like any code point below
// 0x10000).
void aggiungi_utf8(std::string& out, std::uint32_t cp);

// The longest start of `s` of at most `massimo` bytes that ends between whole UTF-8 characters.
std::string_view taglia_utf8(std::string_view s, std::size_t massimo);

// `s` itself when it is valid UTF-8, else a copy with each maximal invalid subsequence (the
// longest start of a well-formed sequence, or one byte) replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// `s` as a message quotes it: whole up to `massimo` bytes; otherwise its first `massimo` bytes,
// fewer when that would split a UTF-8 character, followed by "…".
std::string citazione(std::string_view s, std::size_t massimo = CITAZIONE_MASSIMA);

}  // namespace util
