#pragma once
// Strict UTF-8 validation (no overlong forms, no surrogates, nothing past U+10FFFF), UTF-8 written,
// cut and mended, and the quoting of a value in an error message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

bool utf8_valido(std::string_view s);

// What a UTF-8 lead byte asks of the bytes after it: how many continuation bytes (`segue`) and the
// range of the first one (`min`..`max`; the others are 0x80..0xBF). `segue` 0 for an ASCII byte;
// nullopt for a byte that cannot begin a sequence (a continuation byte, C0, C1, F5..FF).
struct Utf8Testa {
    int segue = 0;
    unsigned char min = 0x80, max = 0xBF;
};
inline std::optional<Utf8Testa> utf8_testa(unsigned char c) {
    if (c < 0x80) return Utf8Testa{};
    if (c >= 0xC2 && c <= 0xDF) return Utf8Testa{1};
    if (c >= 0xE0 && c <= 0xEF)
        return Utf8Testa{2, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                         static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
    if (c >= 0xF0 && c <= 0xF4)
        return Utf8Testa{3, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                         static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
    return std::nullopt;
}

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
