#pragma once
// CmdError: the one error that every IPC command answers with, and every data call forwarded
// between workstations carries back.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace commands {

struct CmdError {
    std::string code;     // area, slash, kebab-case word: "db/unavailable", "app/thread"
    std::string message;  // an Italian sentence for the user and the logs

    friend bool operator==(const CmdError&, const CmdError&) = default;
};

// The JSON form: an object with exactly `code` then `message`, both strings.
nlohmann::ordered_json cmd_error_json(const CmdError& e);
void to_json(nlohmann::ordered_json& j, const CmdError& e);
void to_json(nlohmann::json& j, const CmdError& e);

// Reads the value back from an already parsed reply of another workstation:
// - an object: `code` and `message` by name, in any order, both strings; other members skipped;
// - an array of exactly two strings, code first.
// Anything else fails with a text naming the missing member, the expected length or the type.
std::expected<CmdError, std::string> cmd_error_from_json(const nlohmann::json& value);
std::expected<CmdError, std::string> cmd_error_from_json(const nlohmann::ordered_json& value);

}  // namespace commands
