#pragma once
// JSON text read into a nlohmann::json value whose memory is counted while it is built: a text
// whose tree would take more than a given bound stops being read as soon as the count passes it,
// so what a command's arguments may cost the core is judged while they are parsed, not after.
// The cost of a tree depends on its shape more than on its text (sixty million single digits are
// a gigabyte of items in 120 MB of text); what is counted is what the tree takes on the heap here
// (glibc, 64 bits), each block with its allocator's header:
// - every array item: a slot of 16 bytes in its array's block, counted as the block grows
//   (doubling, as the array is read item by item), and the block's header, 16;
// - an array: 32; an object: 64; an object member: its node, 96 (name, value and links);
// - a text (string value or member name) past 15 bytes: its own block, at most length + 24; a
//   string value also its string object, 48.
// Numbers, booleans and null live in their slot. A value that stops the reading, or a failure of
// memory while it is read, is freed without allocating (util/json_libera.hpp).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util::json_limitato {

inline constexpr std::size_t SLOT = 16;
inline constexpr std::size_t BLOCCO = 16;
inline constexpr std::size_t ELENCO = 32;
inline constexpr std::size_t OGGETTO = 64;
inline constexpr std::size_t MEMBRO = 96;
inline constexpr std::size_t STRINGA = 48;

// The heap block of a text of `n` bytes (none within the string object's own 15).
constexpr std::size_t testo(std::size_t n) {
    return n > 15 ? n + 24 : 0;
}

struct Rifiuto {
    enum class Tipo {
        oltre,    // the tree would take more than the bound
        memoria,  // memory ran out while it was built
        sintassi  // the text is not JSON
    };
    Tipo tipo;
    std::string messaggio;  // the parser's, for `sintassi`
};

// The value of `text`; refused as soon as its tree is counted above `limite` bytes. Whatever was
// built of a refused value is freed without allocating. A member given twice keeps its last value
// (as JSON.parse does), the first one freed and still counted.
// `costo`, when given, is told what the tree was counted at (as far as it was read).
std::expected<nlohmann::json, Rifiuto> leggi(std::string_view text, std::size_t limite,
                                             std::size_t* costo = nullptr);

}  // namespace util::json_limitato
