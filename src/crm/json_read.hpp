#pragma once
// A small table-driven reader of JSON values into plain records.
//
// A record lists its fields once, in field order, with each field's JSON key and presence rule:
//
//   struct Link {
//       std::int64_t id = 0;
//       std::optional<std::string> athlete_key;
//       static constexpr std::string_view json_name = "Link";
//       static constexpr auto json_fields() {
//           using namespace crm::json_read;
//           return std::tuple{required("id", &Link::id),
//                             nullable("athleteKey", &Link::athlete_key)};
//       }
//   };
//
// and `read<Link>(value)` reads it from a JSON object (keys visited in ascending byte order,
// unlisted keys skipped) or from a JSON array holding the values in field order. Failures are
// message texts:
//   "invalid type: {found}, expected {expected}"
//   "invalid value: {found}, expected i64"
//   "missing field `{key}`"
//   "invalid length {n}, expected struct {Name} with {k} elements"   ("with 1 element")
//   "invalid length {n}, expected fewer elements in array"
//
// Presence rules:
//   required  absent key: "missing field"; null: wrong kind; short array: too short
//   defaulted absent key or short array: the member's value-initialised value ("" / false / 0);
//             null: wrong kind
//   optional  absent, null or short array: not given (the member is std::optional)
//   nullable  absent or null: not given; short array: too short (the member is std::optional)
//
// Value kinds come from the member's type through `Reader<T>`: std::int64_t ("i64"),
// std::string ("a string"), bool ("a boolean"), nlohmann::json (any value, null included),
// std::vector<T> ("a sequence" of T), and any record type with `json_fields()`. A type with its
// own reading rules (an input object of another module) specialises `crm::json_read::Reader`:
//
//   template <> struct crm::json_read::Reader<MyInput> {
//       static Read<MyInput> read(nlohmann::json&& v);
//   };

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace crm::json_read {

using Json = nlohmann::json;

// A value read, or the reader's message.
template <class T>
using Read = std::expected<T, std::string>;

// How a value is named in messages: "unit value", "boolean `true`", "integer `5`",
// "floating point `5.5`", "string \"x\"", "sequence", "map".
std::string found(const Json& v);
// The kind of a value alone, as `found` names it without the value: "integer", "string" ...
std::string kind(const Json& v);
// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Json& v, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length(std::size_t n, std::string_view expected);
// "missing field `{key}`"
std::string missing_field(std::string_view key);

enum class Presence { Required, Defaulted, Optional, Nullable };

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    Presence presence;
    bool secret = false;  // a PIN: messages name its kind, never its value
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
    static_assert(!is_optional_v<M>, "a required field is not std::optional");
    return {key, member, Presence::Required};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
    static_assert(!is_optional_v<M>, "a defaulted field is not std::optional");
    return {key, member, Presence::Defaulted};
}
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
    static_assert(is_optional_v<M>, "an optional field is std::optional");
    return {key, member, Presence::Optional};
}
template <class R, class M>
constexpr Field<R, M> nullable(std::string_view key, M R::*member) {
    static_assert(is_optional_v<M>, "a nullable field is std::optional");
    return {key, member, Presence::Nullable};
}

// A text field whose value must never appear in a message (a PIN): a value of the wrong kind is
// refused as "invalid type: {kind}, expected a string", naming its kind alone.
template <class R, class M>
constexpr Field<R, M> secret(Field<R, M> f) {
    static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>,
                  "a secret field is a text");
    f.secret = true;
    return f;
}

// A record type: a name for messages and its field table.
template <class R>
concept Record = requires {
    { R::json_name } -> std::convertible_to<std::string_view>;
    R::json_fields();
};

template <class T>
struct Reader;

template <class T>
Read<T> read(Json&& v) {
    return Reader<T>::read(std::move(v));
}

template <>
struct Reader<std::int64_t> {
    static Read<std::int64_t> read(Json&& v);
};
template <>
struct Reader<std::string> {
    static Read<std::string> read(Json&& v);
};
template <>
struct Reader<bool> {
    static Read<bool> read(Json&& v);
};
template <>
struct Reader<Json> {
    static Read<Json> read(Json&& v) { return std::move(v); }
};

template <class T>
struct Reader<std::vector<T>> {
    static Read<std::vector<T>> read(Json&& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        auto& items = v.get_ref<Json::array_t&>();
        std::vector<T> out;
        out.reserve(items.size());
        for (auto& item : items) {
            auto r = Reader<T>::read(std::move(item));
            if (!r) return std::unexpected(std::move(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
};

namespace detail {

// "invalid type: {kind}, expected {expected}"
std::string fmt_invalid_kind(const Json& v, std::string_view expected);

// Reads one field's value into the record; null is "not given" for std::optional members.
template <class R, class M>
std::optional<std::string> read_into(const Field<R, M>& f, R& rec, Json&& v) {
    if (f.secret && !v.is_string() && !(is_optional_v<M> && v.is_null()))
        return fmt_invalid_kind(v, "a string");
    if constexpr (is_optional_v<M>) {
        if (v.is_null()) {
            rec.*f.member = std::nullopt;
            return std::nullopt;
        }
        auto r = Reader<typename M::value_type>::read(std::move(v));
        if (!r) return std::move(r.error());
        rec.*f.member = std::move(*r);
    } else {
        auto r = Reader<M>::read(std::move(v));
        if (!r) return std::move(r.error());
        rec.*f.member = std::move(*r);
    }
    return std::nullopt;
}

std::string struct_expected(std::string_view name);
std::string struct_with(std::string_view name, std::size_t fields);

}  // namespace detail

template <Record R>
Read<R> read_record(Json&& v) {
    static constexpr auto fields = R::json_fields();
    static constexpr std::size_t K = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    R rec{};
    std::optional<std::string> err;

    if (v.is_object()) {
        std::array<bool, K> seen{};
        // The object is a map sorted by key bytes: keys are visited in ascending byte order.
        for (auto& [key, value] : v.get_ref<Json::object_t&>()) {
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                (void)((std::get<I>(fields).key == key
                            ? (seen[I] = true,
                               err = detail::read_into(std::get<I>(fields), rec, std::move(value)),
                               true)
                            : false) ||
                       ...);
            }
            (std::make_index_sequence<K>{});
            if (err) return std::unexpected(std::move(*err));
        }
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((!seen[I] && std::get<I>(fields).presence == Presence::Required
                        ? (err = missing_field(std::get<I>(fields).key), true)
                        : false) ||
                   ...);
        }
        (std::make_index_sequence<K>{});
        if (err) return std::unexpected(std::move(*err));
        return rec;
    }

    if (v.is_array()) {
        auto& items = v.get_ref<Json::array_t&>();
        const std::size_t n = items.size();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)(([&] {
                const auto& f = std::get<I>(fields);
                if (I < n) {
                    err = detail::read_into(f, rec, std::move(items[I]));
                } else if (f.presence == Presence::Required || f.presence == Presence::Nullable) {
                    err = invalid_length(n, detail::struct_with(R::json_name, K));
                }
                return err.has_value();
            }() || ...));
        }
        (std::make_index_sequence<K>{});
        if (err) return std::unexpected(std::move(*err));
        if (n > K) return std::unexpected(invalid_length(n, "fewer elements in array"));
        return rec;
    }

    return std::unexpected(invalid_type(v, detail::struct_expected(R::json_name)));
}

template <Record R>
struct Reader<R> {
    static Read<R> read(Json&& v) { return read_record<R>(std::move(v)); }
};

}  // namespace crm::json_read
