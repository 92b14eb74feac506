#pragma once
// How deep a JSON value nests, measured without recursion, and the one bound every reader of the
// core holds outside values to.
//
// Parsing and destroying a nlohmann value are iterative, but copying it, converting it between
// json and ordered_json, comparing it and writing it as text recurse once per level: a value
// nested a few hundred thousand levels deep overflows the stack of whatever thread does it.
// Every boundary where an outside value enters the core (the command table's arguments, a
// forwarded data call, the CRM dispatcher, a batch operation, a document read back from the
// database) refuses a value deeper than MAX_DEPTH before anything recursive touches it, each
// with its layer's own error for a bad argument. Documents the application itself writes nest a
// few levels; the bound leaves them far behind.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace util::json_depth {

// Containers inside containers: `[]`, `{}` and `[1]` nest 1 level, `[[1]]` and `{"a":{}}` 2, a
// scalar 0.
inline constexpr std::size_t MAX_DEPTH = 512;

// What the readers with English messages (batch operations, forwarded calls, argument records)
// say about a value beyond the bound.
inline constexpr std::string_view TOO_DEEP = "nesting deeper than 512 levels";

// The nesting depth of `v`, counted up to `stop + 1` at most: the walk ends as soon as it finds a
// container deeper than `stop`, so a value of any depth costs at most `stop` levels of work per
// branch and no stack.
template <class J>
std::size_t depth(const J& v, std::size_t stop = MAX_DEPTH) {
    if (!v.is_structured()) return 0;
    std::size_t deepest = 0;
    std::vector<std::pair<const J*, std::size_t>> todo{{&v, 1}};
    while (!todo.empty()) {
        auto [node, level] = todo.back();
        todo.pop_back();
        if (level > deepest) deepest = level;
        if (deepest > stop) break;
        // Iterating an object visits its member values.
        for (const J& item : *node)
            if (item.is_structured()) todo.emplace_back(&item, level + 1);
    }
    return deepest;
}

// True when `v` nests at most `max` levels.
template <class J>
bool within(const J& v, std::size_t max = MAX_DEPTH) {
    return depth(v, max) <= max;
}

}  // namespace util::json_depth
