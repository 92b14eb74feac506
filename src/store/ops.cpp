/*
 * Turns JSON into document keys and batch operations and back, reporting each refusal as a message
 * in std::unexpected. The operation readers, for one and for a list, end in read_op, which checks
 * the tag first and then the field that the tag calls for, leaving keys to read_key. Reading from
 * text adds a step before that: the parser's callbacks collect repeated member names by operation
 * index, and the list reader looks them up as it goes. No state is kept between calls.
 */
#include "store/ops.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "util/json_depth.hpp"
#include "util/json_strict.hpp"
#include "util/utf8.hpp"

namespace store::ops {

using nlohmann::json;

namespace {

// How a refused value is named in a reader's message.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        // Read through its own type: a value above the signed 64-bit range would come out negative
        // as std::int64_t.
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float:
            // dump writes 1.0 as `1.0`, which tells it from the integer `1` in the message.
            return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string:
            // Dumping the text as a JSON string escapes its quotes and control characters. The
            // replace handler is needed because the default one throws on bytes that are not
            // UTF-8.
            return fmt::format("string {}",
                               json(util::citazione(v.get_ref<const std::string&>()))
                                   .dump(-1, ' ', false, json::error_handler_t::replace));
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// Returns the bare std::unexpected so that every reader can return it, whatever its value type.
// The number 5 in place of a tag gives "invalid type: integer `5`, expected variant identifier".
std::unexpected<std::string> invalid_type(const json& v, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

constexpr std::string_view TX_OP = "internally tagged enum TxOp";

// Member names given more than once in an operation object, per operation index.
using Duplicates = std::map<std::size_t, std::vector<std::string>>;

// A null `names` means that no repeats were recorded, as for an operation read from a parsed
// value.
bool has(const std::vector<std::string>* names, std::string_view name) {
    return names && std::find(names->begin(), names->end(), name) != names->end();
}

enum class Variant { Put, Delete };

// The comparison is exact, case included: "Put" is an unknown variant.
std::expected<Variant, std::string> read_tag(const json& tag) {
    if (!tag.is_string()) return invalid_type(tag, "variant identifier");
    const auto& t = tag.get_ref<const std::string&>();
    if (t == "put") return Variant::Put;
    if (t == "delete") return Variant::Delete;
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected `put` or `delete`", util::citazione(t)));
}

// A put of `doc` (copied, or moved out of a value the reader was given to take); a document nested
// deeper than the core's bound is refused before that.
template <class J>
std::expected<TxOp, std::string> put_op(J& doc) {
    if (!util::json_depth::within(doc))
        return std::unexpected(std::string(util::json_depth::TOO_DEEP));
    // Constness decides between copy and move. read_op passes what find or operator[] gave it,
    // which is const when its own value is, so the choice is made by the public reader's
    // parameter.
    if constexpr (std::is_const_v<J>)
        return TxOp::put(doc);
    else
        return TxOp::put(std::move(doc));
}

// J: const json (the value stays as it is) or json (its document is taken).
template <class J>
std::expected<TxOp, std::string> read_op(J& v, const std::vector<std::string>* dups) {
    if (v.is_object()) {
        if (has(dups, "op")) return std::unexpected("duplicate field `op`");
        auto it = v.find("op");
        if (it == v.end()) return std::unexpected("missing field `op`");
        auto variant = read_tag(*it);
        if (!variant) return std::unexpected(variant.error());
        // Only the field the tag selects is looked at. In {"op":"put","doc":{},"key":1,"key":2}
        // the repeated "key" is ignored like any other extra member.
        const char* field = *variant == Variant::Put ? "doc" : "key";
        if (has(dups, field)) return std::unexpected(fmt::format("duplicate field `{}`", field));
        auto f = v.find(field);
        if (f == v.end()) return std::unexpected(fmt::format("missing field `{}`", field));
        if (*variant == Variant::Put) return put_op(*f);
        auto key = read_key(*f);
        if (!key) return std::unexpected(key.error());
        return TxOp::del(std::move(*key));
    }
    if (v.is_array()) {
        if (v.empty()) return std::unexpected(fmt::format("invalid length 0, expected {}", TX_OP));
        // The test for an empty array has to come before this: operator[] does not check bounds on
        // a const json and would add an element to a non-const one.
        auto variant = read_tag(v[0]);
        if (!variant) return std::unexpected(variant.error());
        // The tag is read before the length, so ["x"] is an unknown variant and not a wrong
        // length. The length reported leaves the tag out: ["put"] gives 0 and ["delete", 1, 2]
        // gives 2.
        if (v.size() != 2) {
            return std::unexpected(
                fmt::format("invalid length {}, expected struct variant TxOp::{} with 1 element",
                            v.size() - 1, *variant == Variant::Put ? "Put" : "Delete"));
        }
        if (*variant == Variant::Put) return put_op(v[1]);
        auto key = read_key(v[1]);
        if (!key) return std::unexpected(key.error());
        return TxOp::del(std::move(*key));
    }
    return invalid_type(v, TX_OP);
}

// Since `v` is const, each put copies its document. The first refusal ends the reading, and its
// message goes up unchanged, without the operation's index.
std::expected<std::vector<TxOp>, std::string> read_ops(const json& v, const Duplicates& dups) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<TxOp> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        auto d = dups.find(i);
        auto op = read_op(v[i], d == dups.end() ? nullptr : &d->second);
        if (!op) return std::unexpected(op.error());
        out.push_back(std::move(*op));
    }
    return out;
}

}  // namespace

// ---- Key --------------------------------------------------------------------------------------

sql::Value Key::to_sql() const {
    // The kind is kept: the integer 12 and the text "12" become different SQL values.
    if (is_int()) return as_int();
    return as_text();
}

json Key::to_json() const {
    if (is_int()) return as_int();
    return as_text();
}

// The library finds this by argument-dependent lookup, so the name and the namespace of Key are
// both needed.
void to_json(json& j, const Key& k) {
    j = k.to_json();
}

std::expected<Key, std::string> read_key(const json& v) {
    switch (v.type()) {
        case json::value_t::number_integer:
            return Key(v.get<std::int64_t>());
        // The parser stores non-negative integers as unsigned, so an ordinary key such as 12
        // arrives here. 9223372036854775808, one past the signed maximum, falls through to the
        // refusal instead of wrapping to a negative key.
        case json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Key(static_cast<std::int64_t>(u));
            break;
        }
        case json::value_t::string:
            return Key(v.get<std::string>());
        // Floating values are refused even when integral: 1.0 is not a key.
        default:
            break;
    }
    return std::unexpected(std::string(KEY_REFUSED));
}

std::optional<std::int64_t> integer_of(const Key& k) {
    if (k.is_int()) return k.as_int();
    const std::string& t = k.as_text();
    // Index of the first digit, and so also the number of sign characters.
    const std::size_t cifre = t.starts_with('-') ? 1 : 0;
    // Refuses "" and "-", which keeps the t[cifre] below inside the text, and anything over 19
    // digits, which no signed 64-bit value needs.
    if (t.size() == cifre || t.size() - cifre > 19) return std::nullopt;
    // One digit "0" alone (not "-0"); otherwise no leading zero.
    if (t[cifre] == '0' && (t.size() > 1)) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = cifre; i < t.size(); ++i) {
        const char c = t[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits stay below 2^64
    }
    constexpr auto massimo = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (cifre == 0) {
        if (v > massimo) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    // The negative side reaches one further than the positive. For "-9223372036854775808" the
    // magnitude is massimo + 1, which has no positive std::int64_t to negate, so the minimum is
    // returned directly; "-7" takes the last line.
    if (v > massimo + 1) return std::nullopt;
    if (v == massimo + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(v);
}

std::expected<std::vector<Key>, std::string> read_keys(const json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<Key> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto k = read_key(e);
        if (!k) return std::unexpected(k.error());
        out.push_back(std::move(*k));
    }
    return out;
}

// ---- TxOp -------------------------------------------------------------------------------------

json TxOp::to_json() const {
    // The library makes an object of an initializer list only when every element is a pair
    // starting with a string; any other shape here would become an array.
    if (const auto* p = std::get_if<Put>(&op)) return json{{"op", "put"}, {"doc", p->doc}};
    return json{{"op", "delete"}, {"key", std::get<Delete>(op).key.to_json()}};
}

void to_json(json& j, const TxOp& op) {
    j = op.to_json();
}

std::expected<TxOp, std::string> read_tx_op(const json& v) {
    return read_op(v, nullptr);
}

std::expected<TxOp, std::string> read_tx_op(json&& v) {
    // `v` has a name, so it is passed as a non-const lvalue and put_op moves the document out of
    // it. Every refusal comes before that move and leaves `v` whole.
    return read_op(v, nullptr);
}

std::expected<std::vector<TxOp>, std::string> read_tx_ops(const json& v) {
    return read_ops(v, {});
}

std::expected<std::vector<TxOp>, std::string> read_tx_ops_text(std::string_view text,
                                                               std::string_view member) {
    using util::json_strict::Path;
    // The operation objects: the elements of the top-level array, or of the array under `member`
    // of the top-level object.
    auto is_op = [&](Path p) {
        // With `member` "ops", the first operation of {"ops":[{...}]} has a path of two steps: the
        // key "ops", then array index 0. Without `member` it has the index alone.
        if (member.empty()) return p.size() == 1 && p[0].in_array;
        return p.size() == 2 && !p[0].in_array && p[0].key == member && p[1].in_array;
    };
    Duplicates dups;
    const util::json_strict::Repeats repeats{
        .watch = [&](Path p) { return is_op(p) || (p.empty() && !member.empty()); },
        .found = [&](Path p, const std::string& name) -> std::optional<std::string> {
            // A repeat inside an operation is only recorded, under the index that read_ops looks
            // up. The refusal then comes in list order: a bad first operation is reported before a
            // repeat in the second.
            if (!p.empty()) {
                dups[p.back().index].push_back(name);
                return std::nullopt;
            }
            // At the root only `member` itself matters; other repeated members are let through.
            if (name == member) return fmt::format("duplicate field `{}`", member);
            return std::nullopt;
        }};
    auto root = util::json_strict::parse(text, repeats);
    if (!root) return std::unexpected(std::move(root.error()));
    if (member.empty()) return read_ops(*root, dups);
    if (!root->is_object()) return invalid_type(*root, "a map");
    auto it = root->find(member);
    if (it == root->end()) return std::unexpected(fmt::format("missing field `{}`", member));
    return read_ops(*it, dups);
}

}  // namespace store::ops
