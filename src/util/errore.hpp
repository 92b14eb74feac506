#pragma once
// Errore: a failure as {code, message}, with an optional object `dati` of what the page needs to
// say it in the screen's language without reading the Italian message (the table, column and row of
// a refused value; the time a write ran). It is the error every IPC command answers with (the
// command layer names it `commands::CmdError`), and the one the layers below the command table
// answer with too: the data call and the workstation client (postazioni/), the entrance server's
// workstation routes and the updater. Header-only, so those layers use it without linking anything.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace util {

struct Errore {
    std::string code;     // area, slash, kebab-case word: "db/unavailable", "app/thread"
    std::string message;  // an Italian sentence for the user and the logs
    // The error's fields beside its text: an object whose members are camelCase names, or null
    // (the usual case) when it has none. Never a secret: it reaches the page and the logs.
    nlohmann::json dati = nullptr;

    friend bool operator==(const Errore&, const Errore&) = default;
};

// The JSON form: an object with `code` then `message`, both strings, then `dati` when the error
// has fields (an object); without fields exactly the first two.
inline nlohmann::ordered_json errore_json(const Errore& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = e.code;
    j["message"] = e.message;
    if (e.dati.is_object()) j["dati"] = nlohmann::ordered_json::parse(e.dati.dump());
    return j;
}
inline void to_json(nlohmann::ordered_json& j, const Errore& e) {
    j = errore_json(e);
}
inline void to_json(nlohmann::json& j, const Errore& e) {
    j = nlohmann::json::object();
    j["code"] = e.code;
    j["message"] = e.message;
    if (e.dati.is_object()) j["dati"] = e.dati;
}

namespace detail {

template <class Json>
std::expected<std::string, std::string> errore_stringa(const Json& v) {
    if (!v.is_string()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a string", v.type_name()));
    }
    return v.template get<std::string>();
}

template <class Json>
std::expected<Errore, std::string> errore_da(const Json& value) {
    if (value.is_object()) {
        std::optional<std::string> code, message;
        nlohmann::json dati = nullptr;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "dati") {
                // Fields that are not an object are not fields: skipped like any other member.
                if (it.value().is_object()) dati = nlohmann::json::parse(it.value().dump());
                continue;
            }
            if (it.key() == "code" || it.key() == "message") {
                auto s = errore_stringa(it.value());
                if (!s) return std::unexpected(s.error());
                (it.key() == "code" ? code : message) = std::move(*s);
            }
        }
        if (!code) return std::unexpected(std::string("missing field `code`"));
        if (!message) return std::unexpected(std::string("missing field `message`"));
        return Errore{std::move(*code), std::move(*message), std::move(dati)};
    }
    if (value.is_array()) {
        if (value.size() != 2) {
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct CmdError with 2 elements", value.size()));
        }
        auto code = errore_stringa(value[0]);
        if (!code) return std::unexpected(code.error());
        auto message = errore_stringa(value[1]);
        if (!message) return std::unexpected(message.error());
        return Errore{std::move(*code), std::move(*message)};
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct CmdError", value.type_name()));
}

}  // namespace detail

// Reads the value back from an already parsed reply of another workstation:
// - an object: `code` and `message` by name, in any order, both strings; `dati` kept when it is an
//   object; other members skipped;
// - an array of exactly two strings, code first.
// Anything else fails with a text naming the missing member, the expected length or the type.
inline std::expected<Errore, std::string> errore_da_json(const nlohmann::json& value) {
    return detail::errore_da(value);
}
inline std::expected<Errore, std::string> errore_da_json(const nlohmann::ordered_json& value) {
    return detail::errore_da(value);
}

}  // namespace util
