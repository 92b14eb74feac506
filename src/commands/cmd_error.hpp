#pragma once
// CmdError: the one error that every IPC command answers with, and every data call forwarded
// between workstations carries back.
//
// Header-only on purpose: the layers below the command table (the data call and the workstation
// client in postazioni/) answer with it too, without linking the command table.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/error.hpp"

namespace commands {

struct CmdError {
    std::string code;     // area, slash, kebab-case word: "db/unavailable", "app/thread"
    std::string message;  // an Italian sentence for the user and the logs

    friend bool operator==(const CmdError&, const CmdError&) = default;
};

// The JSON form: an object with exactly `code` then `message`, both strings.
inline nlohmann::ordered_json cmd_error_json(const CmdError& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = e.code;
    j["message"] = e.message;
    return j;
}
inline void to_json(nlohmann::ordered_json& j, const CmdError& e) {
    j = cmd_error_json(e);
}
inline void to_json(nlohmann::json& j, const CmdError& e) {
    j = nlohmann::json::object();
    j["code"] = e.code;
    j["message"] = e.message;
}

// A failure of the document store: its code ("db/io", "db/corrupt", "db/locked",
// "db/unknown-store", "db/unknown-index", "db/missing-key", "db/constraint",
// "db/schema-too-new") and its own Italian text.
inline CmdError cmd_error_from_store(const store::StoreError& e) {
    return CmdError{e.code(), e.message()};
}

namespace detail {

template <class Json>
std::expected<std::string, std::string> cmd_error_string(const Json& v) {
    if (!v.is_string()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a string", v.type_name()));
    }
    return v.template get<std::string>();
}

template <class Json>
std::expected<CmdError, std::string> cmd_error_from(const Json& value) {
    if (value.is_object()) {
        std::optional<std::string> code, message;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "code" || it.key() == "message") {
                auto s = cmd_error_string(it.value());
                if (!s) return std::unexpected(s.error());
                (it.key() == "code" ? code : message) = std::move(*s);
            }
        }
        if (!code) return std::unexpected(std::string("missing field `code`"));
        if (!message) return std::unexpected(std::string("missing field `message`"));
        return CmdError{std::move(*code), std::move(*message)};
    }
    if (value.is_array()) {
        if (value.size() != 2) {
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct CmdError with 2 elements", value.size()));
        }
        auto code = cmd_error_string(value[0]);
        if (!code) return std::unexpected(code.error());
        auto message = cmd_error_string(value[1]);
        if (!message) return std::unexpected(message.error());
        return CmdError{std::move(*code), std::move(*message)};
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct CmdError", value.type_name()));
}

}  // namespace detail

// Reads the value back from an already parsed reply of another workstation:
// - an object: `code` and `message` by name, in any order, both strings; other members skipped;
// - an array of exactly two strings, code first.
// Anything else fails with a text naming the missing member, the expected length or the type.
inline std::expected<CmdError, std::string> cmd_error_from_json(const nlohmann::json& value) {
    return detail::cmd_error_from(value);
}
inline std::expected<CmdError, std::string> cmd_error_from_json(
    const nlohmann::ordered_json& value) {
    return detail::cmd_error_from(value);
}

}  // namespace commands
