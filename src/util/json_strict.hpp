#pragma once
// JSON text read into the same value as the default reader, while the caller is told about the
// members given twice inside the objects it chooses. A parsed value has already kept only the
// last of two equal members, so readers that must refuse a repeated member read the text here.
//
// parse(text, repeats) builds the value (a repeated member keeps its last value, like the default
// reader). For every object it asks repeats.watch(path); in each watched object, every member name
// already given in it goes to repeats.found(path, name): a message stops the reading with that
// message, no message reads on. Text that is no JSON answers the parser's message ("invalid JSON"
// when it gives none).

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util::json_strict {

// One step from the root down to a container: the member it stands under, or its position in
// an array.
struct Step {
    std::string key;        // when the parent is an object
    std::size_t index = 0;  // when the parent is an array
    bool in_array = false;
};

// The steps from the root down to a container; empty for the root itself.
using Path = std::span<const Step>;

struct Repeats {
    // Whether the object at `path` is checked for repeated members.
    std::function<bool(Path path)> watch;
    // A member `name` given again in the watched object at `path`: a message stops the reading.
    std::function<std::optional<std::string>(Path path, const std::string& name)> found;
};

std::expected<nlohmann::json, std::string> parse(std::string_view text, const Repeats& repeats);

}  // namespace util::json_strict
