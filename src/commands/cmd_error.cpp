/*
 * Turns a CmdError into JSON and back. Writing gives an object with `code` and `message`; reading
 * takes either such an object or a two-element array in that same order. Both JSON flavours are
 * read through one template, whose failures come back as a text, so a caller gets a whole CmdError
 * or none.
 */
#include "commands/cmd_error.hpp"

#include <fmt/format.h>

namespace commands {

nlohmann::ordered_json cmd_error_json(const CmdError& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = e.code;
    j["message"] = e.message;
    return j;
}

void to_json(nlohmann::ordered_json& j, const CmdError& e) {
    j = cmd_error_json(e);
}

// nlohmann::json sorts its members by name, so `code` still precedes `message` here, as in the
// ordered form.
void to_json(nlohmann::json& j, const CmdError& e) {
    j = nlohmann::json::object();
    j["code"] = e.code;
    j["message"] = e.message;
}

namespace {

template <class Json>
std::expected<std::string, std::string> string_member(const Json& v) {
    if (!v.is_string()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a string", v.type_name()));
    }
    return v.template get<std::string>();
}

template <class Json>
std::expected<CmdError, std::string> from_json(const Json& value) {
    if (value.is_object()) {
        std::optional<std::string> code, message;
        // Members with other names are skipped. A wrong type ends the read before the
        // missing-field checks: {"code": 1} answers "invalid type: number, expected a string", not
        // that `message` is missing.
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "code" || it.key() == "message") {
                auto s = string_member(it.value());
                if (!s) return std::unexpected(s.error());
                (it.key() == "code" ? code : message) = std::move(*s);
            }
        }
        if (!code) return std::unexpected(std::string("missing field `code`"));
        if (!message) return std::unexpected(std::string("missing field `message`"));
        return CmdError{std::move(*code), std::move(*message)};
    }
    if (value.is_array()) {
        // The array form has no names to go by, so its length must be exact: a third element is
        // refused, whereas an extra object member is ignored.
        if (value.size() != 2) {
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct CmdError with 2 elements", value.size()));
        }
        auto code = string_member(value[0]);
        if (!code) return std::unexpected(code.error());
        auto message = string_member(value[1]);
        if (!message) return std::unexpected(message.error());
        return CmdError{std::move(*code), std::move(*message)};
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct CmdError", value.type_name()));
}

}  // namespace

std::expected<CmdError, std::string> cmd_error_from_json(const nlohmann::json& value) {
    return from_json(value);
}

std::expected<CmdError, std::string> cmd_error_from_json(const nlohmann::ordered_json& value) {
    return from_json(value);
}

}  // namespace commands
