#include "store/ops.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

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
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string:
            return fmt::format("string {}", v.dump());
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::unexpected<std::string> invalid_type(const json& v, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

constexpr std::string_view TX_OP = "internally tagged enum TxOp";

// Member names given more than once in an operation object, per operation index.
using Duplicates = std::map<std::size_t, std::vector<std::string>>;

bool has(const std::vector<std::string>* names, std::string_view name) {
    return names && std::find(names->begin(), names->end(), name) != names->end();
}

enum class Variant { Put, Delete };

std::expected<Variant, std::string> read_tag(const json& tag) {
    if (!tag.is_string()) return invalid_type(tag, "variant identifier");
    const auto& t = tag.get_ref<const std::string&>();
    if (t == "put") return Variant::Put;
    if (t == "delete") return Variant::Delete;
    return std::unexpected(fmt::format("unknown variant `{}`, expected `put` or `delete`", t));
}

std::expected<TxOp, std::string> read_op(const json& v, const std::vector<std::string>* dups) {
    if (v.is_object()) {
        if (has(dups, "op")) return std::unexpected("duplicate field `op`");
        auto it = v.find("op");
        if (it == v.end()) return std::unexpected("missing field `op`");
        auto variant = read_tag(*it);
        if (!variant) return std::unexpected(variant.error());
        const char* field = *variant == Variant::Put ? "doc" : "key";
        if (has(dups, field)) return std::unexpected(fmt::format("duplicate field `{}`", field));
        auto f = v.find(field);
        if (f == v.end()) return std::unexpected(fmt::format("missing field `{}`", field));
        if (*variant == Variant::Put) return TxOp::put(*f);
        auto key = read_key(*f);
        if (!key) return std::unexpected(key.error());
        return TxOp::del(std::move(*key));
    }
    if (v.is_array()) {
        if (v.empty()) return std::unexpected(fmt::format("invalid length 0, expected {}", TX_OP));
        auto variant = read_tag(v[0]);
        if (!variant) return std::unexpected(variant.error());
        if (v.size() != 2) {
            return std::unexpected(
                fmt::format("invalid length {}, expected struct variant TxOp::{} with 1 element",
                            v.size() - 1, *variant == Variant::Put ? "Put" : "Delete"));
        }
        if (*variant == Variant::Put) return TxOp::put(v[1]);
        auto key = read_key(v[1]);
        if (!key) return std::unexpected(key.error());
        return TxOp::del(std::move(*key));
    }
    return invalid_type(v, TX_OP);
}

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

// Builds the document like the default reader and notes the members given twice inside each
// operation object: the elements of the top-level array, or of the array under `member` of the
// top-level object.
class OpsSax {
  public:
    explicit OpsSax(std::string_view member) : member_(member) {}

    json root;
    Duplicates dups;
    std::string error;

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(std::int64_t v) { return add(v); }
    bool number_unsigned(std::uint64_t v) { return add(v); }
    bool number_float(double v, const std::string&) { return add(v); }
    bool string(std::string& v) { return add(std::move(v)); }
    bool binary(json::binary_t& v) { return add(json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        const bool is_op =
            ops_depth_ >= 0 && stack_.size() == static_cast<std::size_t>(ops_depth_) + 1;
        if (is_op) {
            op_index_ = stack_.back()->size();
            seen_.clear();
        }
        json* obj = add_container(json::object());
        stack_.push_back(obj);
        if (is_op) op_object_depth_ = static_cast<int>(stack_.size()) - 1;
        return true;
    }
    bool key(std::string& k) {
        const int depth = static_cast<int>(stack_.size()) - 1;
        if (depth == op_object_depth_) {
            if (std::find(seen_.begin(), seen_.end(), k) != seen_.end())
                dups[op_index_].push_back(k);
            else
                seen_.push_back(k);
        } else if (depth == 0 && !member_.empty() && k == member_) {
            if (member_seen_) {
                error = fmt::format("duplicate field `{}`", member_);
                return false;
            }
            member_seen_ = true;
        }
        key_ = std::move(k);
        return true;
    }
    bool end_object() {
        if (static_cast<int>(stack_.size()) - 1 == op_object_depth_) op_object_depth_ = -1;
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        const bool is_ops = member_.empty()
                                ? stack_.empty()
                                : stack_.size() == 1 && stack_[0]->is_object() && key_ == member_;
        json* arr = add_container(json::array());
        stack_.push_back(arr);
        if (is_ops) ops_depth_ = static_cast<int>(stack_.size()) - 1;
        return true;
    }
    bool end_array() {
        if (static_cast<int>(stack_.size()) - 1 == ops_depth_) ops_depth_ = -1;
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = e.what();
        return false;
    }

  private:
    json* add_container(json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        json& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }
    template <class T>
    bool add(T&& v) {
        add_container(json(std::forward<T>(v)));
        return true;
    }

    std::string_view member_;
    std::vector<json*> stack_;
    std::string key_;
    int ops_depth_ = -1;        // stack index of the operations array while it is open
    int op_object_depth_ = -1;  // stack index of the operation object while it is open
    std::size_t op_index_ = 0;
    std::vector<std::string> seen_;
    bool member_seen_ = false;
};

}  // namespace

// ---- Key --------------------------------------------------------------------------------------

sql::Value Key::to_sql() const {
    if (is_int()) return as_int();
    return as_text();
}

json Key::to_json() const {
    if (is_int()) return as_int();
    return as_text();
}

void to_json(json& j, const Key& k) {
    j = k.to_json();
}

std::expected<Key, std::string> read_key(const json& v) {
    switch (v.type()) {
        case json::value_t::number_integer:
            return Key(v.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Key(static_cast<std::int64_t>(u));
            break;
        }
        case json::value_t::string:
            return Key(v.get<std::string>());
        default:
            break;
    }
    return std::unexpected(std::string(KEY_REFUSED));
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
    if (const auto* p = std::get_if<Put>(&op)) return json{{"op", "put"}, {"doc", p->doc}};
    return json{{"op", "delete"}, {"key", std::get<Delete>(op).key.to_json()}};
}

void to_json(json& j, const TxOp& op) {
    j = op.to_json();
}

std::expected<TxOp, std::string> read_tx_op(const json& v) {
    return read_op(v, nullptr);
}

std::expected<std::vector<TxOp>, std::string> read_tx_ops(const json& v) {
    return read_ops(v, {});
}

std::expected<std::vector<TxOp>, std::string> read_tx_ops_text(std::string_view text,
                                                               std::string_view member) {
    OpsSax sax(member);
    bool ok = false;
    try {
        ok = json::sax_parse(text, &sax);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok) return std::unexpected(sax.error.empty() ? "invalid JSON" : sax.error);
    if (member.empty()) return read_ops(sax.root, sax.dups);
    if (!sax.root.is_object()) return invalid_type(sax.root, "a map");
    auto it = sax.root.find(member);
    if (it == sax.root.end()) return std::unexpected(fmt::format("missing field `{}`", member));
    return read_ops(*it, sax.dups);
}

}  // namespace store::ops
