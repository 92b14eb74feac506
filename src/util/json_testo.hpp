#pragma once
// A JSON text carried where a JSON value is expected, without building the value: a binary value
// of the subtype SOTTOTIPO whose bytes are the text. An answer too large to hold as a tree (the
// gym's export document) travels so: the command layer writes such a value's text as it is
// (commands::Answer::envelope_text), and a reader that needs the value parses it (`valore`).
// Freeing it frees one buffer: nothing is allocated while a failed answer unwinds, as the
// destruction of a large tree does.

#include <cstdint>
#include <utility>
#include <vector>

namespace util::json_testo {

inline constexpr std::uint8_t SOTTOTIPO = 0x4A;

// The text as a value of the JSON type J (nlohmann::json or ordered_json).
template <class J>
J avvolgi(std::vector<std::uint8_t> testo) {
    return J::binary(std::move(testo), SOTTOTIPO);
}

// The text a value carries, or nullptr when it is an ordinary value.
template <class J>
const std::vector<std::uint8_t>* testo(const J& v) {
    if (!v.is_binary()) return nullptr;
    const auto& b = v.get_binary();
    if (!b.has_subtype() || b.subtype() != SOTTOTIPO) return nullptr;
    return &b;
}

// The value itself: the text parsed, or the value as it is.
template <class J>
J valore(J v) {
    if (const auto* t = testo(v)) return J::parse(t->begin(), t->end());
    return v;
}

}  // namespace util::json_testo
