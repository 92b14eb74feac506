#pragma once
// CmdError: the one error that every IPC command answers with, and every data call forwarded
// between workstations carries back. It is util::Errore (util/errore.hpp), which the layers below
// the command table answer with; here are the command layer's names for it and its conversions of
// the document store's and the CRM's failures.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "crm/error.hpp"
#include "store/error.hpp"
#include "util/errore.hpp"

namespace commands {

using CmdError = util::Errore;

// The JSON form: an object with `code` then `message`, both strings, then `dati` when the error
// has fields.
inline nlohmann::ordered_json cmd_error_json(const CmdError& e) {
    return util::errore_json(e);
}

// A failure of the document store: its code ("db/io", "db/corrupt", "db/locked",
// "db/unknown-store", "db/unknown-index", "db/missing-key", "db/constraint",
// "db/schema-too-new") and its own Italian text; SQLite out of memory is "app/memoria"
// "memoria esaurita", as memory that runs out anywhere else in a command.
inline CmdError cmd_error_from_store(const store::StoreError& e) {
    if (e.memoria_esaurita()) return CmdError{"app/memoria", "memoria esaurita"};
    return CmdError{e.code(), e.message()};
}

// A failure of a CRM operation: its code, sentence and fields as they are.
inline CmdError cmd_error_from_crm(const crm::CrmError& e) {
    return e.errore();
}

// Reads the value back from an already parsed reply of another workstation (see
// util::errore_da_json).
inline std::expected<CmdError, std::string> cmd_error_from_json(const nlohmann::json& value) {
    return util::errore_da_json(value);
}
inline std::expected<CmdError, std::string> cmd_error_from_json(
    const nlohmann::ordered_json& value) {
    return util::errore_da_json(value);
}

}  // namespace commands
