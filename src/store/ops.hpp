#pragma once
// The values that cross the document store's boundary as JSON: document keys and batch
// operations, with their readers (refusing anything else with the reader's message) and writers.
//
// Readers:
//   read_key(json)           one key: a JSON integer in the signed 64-bit range or a JSON string.
//   read_keys(json)          an array of keys (the query of an index lookup).
//   read_tx_op(json)         one batch operation, {"op":"put","doc":...} /
//   {"op":"delete","key":...}
//                            or the compact form ["put", doc] / ["delete", key].
//   read_tx_ops(json)        an array of operations, all or nothing.
//   read_tx_ops_text(text)   the same from JSON text, also refusing a member given twice inside an
//                            operation ("duplicate field `op`"). A parsed json value has already
//                            kept only the last of two equal members, so callers that receive JSON
//                            text from outside (a forwarded call, raw IPC arguments) pass the text.
//                            With `member` set, the text is an object and the operations are read
//                            from that member of it (e.g. the whole arguments
//                            {"store":..,"ops":[..]}).
// Every reader answers either the whole result or one message; nothing is half read. A put whose
// document nests deeper than util::json_depth::MAX_DEPTH is refused ("nesting deeper than 512
// levels").

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/sqlite.hpp"
#include "util/json_libera.hpp"

namespace store::ops {

// A document key: a signed 64-bit integer or a text, compared byte for byte.
class Key {
  public:
    template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>) Key(I v)
        : v_(static_cast<std::int64_t>(v)) {}        // NOLINT(google-explicit-constructor)
    Key(std::string v) : v_(std::move(v)) {}         // NOLINT(google-explicit-constructor)
    Key(std::string_view v) : v_(std::string(v)) {}  // NOLINT(google-explicit-constructor)
    Key(const char* v) : v_(std::string(v)) {}       // NOLINT(google-explicit-constructor)

    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_text() const { return !is_int(); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    const std::string& as_text() const { return std::get<std::string>(v_); }
    const std::variant<std::int64_t, std::string>& value() const { return v_; }

    // SQL INTEGER for an integer key, TEXT for a text key.
    sql::Value to_sql() const;
    // A JSON integer (decimal, "-" when negative) or a JSON string.
    nlohmann::json to_json() const;

    bool operator==(const Key&) const = default;

  private:
    std::variant<std::int64_t, std::string> v_;
};

// One batch operation: insert-or-replace a document, or delete the document with a key.
struct Put {
    nlohmann::json doc;

    explicit Put(nlohmann::json d) : doc(std::move(d)) {}
    Put(Put&&) noexcept = default;
    Put& operator=(Put&&) noexcept = default;
    Put(const Put&) = default;
    Put& operator=(const Put&) = default;
    // A document of a batch may be large: freed without a stack of its size.
    ~Put() { util::json_libera::libera(doc); }

    bool operator==(const Put&) const = default;
};
struct Delete {
    Key key;
    bool operator==(const Delete&) const = default;
};
struct TxOp {
    std::variant<Put, Delete> op;

    static TxOp put(nlohmann::json doc) { return {Put{std::move(doc)}}; }
    static TxOp del(Key key) { return {Delete{std::move(key)}}; }
    bool is_put() const { return std::holds_alternative<Put>(op); }
    // {"op":"put","doc":...} or {"op":"delete","key":...}
    nlohmann::json to_json() const;

    bool operator==(const TxOp&) const = default;
};

// The message for anything that is not a key.
inline constexpr std::string_view KEY_REFUSED =
    "data did not match any variant of untagged enum Key";

std::expected<Key, std::string> read_key(const nlohmann::json& v);

// The integer a key names in a store whose keys are integers (`imports`): an integer key itself,
// or a text that is exactly the decimal digits of a signed 64-bit integer ("-" before a negative
// one; no sign before a positive one, no leading zero, no blank, no fraction or exponent: "12"
// and "-7", never " 5", "00012", "+3", "-0" or "1e3"). nullopt for any other text: SQLite would
// read some of them as another number than the text says (" 5" as 5, "1e3" as 1000) and refuse
// the others.
std::optional<std::int64_t> integer_of(const Key& k);
std::expected<std::vector<Key>, std::string> read_keys(const nlohmann::json& v);
std::expected<TxOp, std::string> read_tx_op(const nlohmann::json& v);
// The same, the document moved out of `v` instead of copied.
std::expected<TxOp, std::string> read_tx_op(nlohmann::json&& v);
std::expected<std::vector<TxOp>, std::string> read_tx_ops(const nlohmann::json& v);
std::expected<std::vector<TxOp>, std::string> read_tx_ops_text(std::string_view text,
                                                               std::string_view member = {});

// nlohmann conversions (json j = key; json j = op;).
void to_json(nlohmann::json& j, const Key& k);
void to_json(nlohmann::json& j, const TxOp& op);

}  // namespace store::ops
