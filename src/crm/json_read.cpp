/*
 * Reads single values out of parsed JSON and words the refusals when a value does not fit. The
 * Reader specialisations for integer, text and flag return either the value or an error text,
 * which invalid_type builds from what found says about the offending value. For integers, floats,
 * flags and texts, kind gives the same wording without the value.
 */
#include "crm/json_read.hpp"

#include <limits>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace crm::json_read {

namespace {

std::string float_text(double d) {
    // The letters cover what needs no suffix: `1e+20` has an e, `nan` and `inf` have an n.
    std::string s = fmt::format("{}", d);
    // A float is always shown as one, 5.0 and not 5.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// A refused text is quoted in the message as a JSON string of at most util::CITAZIONE_MASSIMA of
// its bytes, cut between whole characters and marked with an ellipsis.
std::string quoted(const std::string& s) {
    // The replace handler puts a replacement character in place of broken UTF-8, where the default
    // one would throw while an error is being worded.
    return Json(util::citazione(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string found(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "unit value";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case Json::value_t::string:
            return "string " + quoted(v.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
    }
    return "unit value";
}

std::string kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "floating point";
        case Json::value_t::string:
            return "string";
        default:
            return found(v);  // null, sequence and map carry no value in their name
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

namespace detail {

// Built on kind, so a refused text stays out of the message: it reads `invalid type: string,
// expected ...`.
std::string fmt_invalid_kind(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", kind(v), expected);
}

std::string struct_expected(std::string_view name) {
    return fmt::format("struct {}", name);
}

std::string struct_with(std::string_view name, std::size_t fields) {
    return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

}  // namespace detail

// is_number_integer is also true for unsigned values, hence the second test. An unsigned value is
// compared before the cast: 9223372036854775807 is accepted, one more is refused. A float is
// refused even when whole, shown as floating point `5.0`.
Read<std::int64_t> Reader<std::int64_t>::read(Json&& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(fmt::format("invalid value: {}, expected i64", found(v)));
        return static_cast<std::int64_t>(u);
    }
    return std::unexpected(invalid_type(v, "i64"));
}

// On success the text is moved out of v, so the caller must not count on its content afterwards;
// on refusal v is left as it was.
Read<std::string> Reader<std::string>::read(Json&& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return std::move(v.get_ref<std::string&>());
}

Read<bool> Reader<bool>::read(Json&& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

}  // namespace crm::json_read
