/*
 * Turns bytes into text at six bits per character, and back. Encoding takes three bytes at a time
 * and ends with a shorter group of two or three characters. Decoding shifts characters through an
 * accumulator and emits a byte once eight bits are waiting.
 */
#include "util/base64url.hpp"

namespace util {

namespace {

constexpr char kAlfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int valore(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> data) {
    std::string out;
    // Rounds up to the unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4.
    out.reserve((data.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out.push_back(kAlfabeto[v >> 18 & 63]);
        out.push_back(kAlfabeto[v >> 12 & 63]);
        out.push_back(kAlfabeto[v >> 6 & 63]);
        out.push_back(kAlfabeto[v & 63]);
    }
    if (i < data.size()) {
        std::uint32_t v = data[i] << 16;
        bool due = i + 1 < data.size();
        if (due) v |= data[i + 1] << 8;
        out.push_back(kAlfabeto[v >> 18 & 63]);
        out.push_back(kAlfabeto[v >> 12 & 63]);
        if (due) out.push_back(kAlfabeto[v >> 6 & 63]);
    }
    return out;
}

std::optional<Bytes> base64url_decode(std::string_view text) {
    // A lone last character holds six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = valore(c);
        if (v < 0) return std::nullopt;
        // At most 6 bits wait before a character adds 6, so masking to 24 loses nothing still
        // needed.
        acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xFF));
        }
    }
    // The bits left over after the last whole byte are zero in every encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace util
