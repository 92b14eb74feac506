#pragma once
// The workstation side of the command layer for the computer the user sits at: the status
// record the web UI shows (`StatoPostazione`), the mode read from postazione.json at start-up and
// the reason text of an unreadable configuration.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/db.hpp"
#include "commands/table.hpp"
#include "postazioni/cliente.hpp"
#include "postazioni/config.hpp"
#include "postazioni/modo.hpp"

namespace commands {

// The status of this computer as the web UI sees it. JSON: an object with all six keys, in this
// order, null for a missing value: modo ("principale", "autonomo" or "postazione"), principale
// ({indirizzo, nome} or null), raggiungibile, ultimoContatto, errore, versionePrincipale.
struct StatoPostazione {
    std::string modo;
    std::optional<Json> principale;
    std::optional<bool> raggiungibile;
    std::optional<std::int64_t> ultimo_contatto;
    std::optional<std::string> errore;
    std::optional<std::string> versione_principale;

    bool operator==(const StatoPostazione&) const = default;
};
void to_json(Json& j, const StatoPostazione& s);

// The record of a mode. Locale: "principale" exactly when the CRM setting stations_enabled is
// "1" on the open store, otherwise (setting absent or another value, read failed, store closed,
// slot marked) "autonomo". Never fails.
StatoPostazione stato_con(Db& db, const postazioni::Modo& modo);
// The record of a secondary: its stored main ({indirizzo: first address or null, nome}) and the
// link's state.
StatoPostazione stato_da(const postazioni::config::Principale& principale,
                         const postazioni::cliente::StatoCollegamento& stato);
// stato_con of the current mode. Body of `postazioni_stato`.
StatoPostazione stato_postazione(Db& db, const postazioni::ModoApp& modo);

// Why the configuration file at `file` cannot be used:
// "configurazione della postazione illeggibile ({path}): {detail}", the detail being the read
// error's text, the parser's text, or "illeggibile all'avvio" when it reads and parses now.
std::string perche_illeggibile(const std::filesystem::path& file);

// Makes the client of a secondary from its stored configuration (opens no connection).
using CreaCliente = std::function<std::shared_ptr<postazioni::cliente::Cliente>(
    const std::filesystem::path& data_dir, postazioni::config::ConfigPostazione config,
    std::shared_ptr<AppSlot> slot)>;

// The start mode from postazione.json in `data_dir`: a file that reads gives Postazione with the
// client made by `crea`; no file gives Locale; a file that exists but does not read (or whose
// existence cannot be told) gives ConfigIlleggibile with perche_illeggibile. Never fails.
postazioni::Modo modo_all_avvio(const std::filesystem::path& data_dir,
                                std::shared_ptr<AppSlot> slot, const CreaCliente& crea);

// The client for a build that cannot reach a main yet: it keeps the stored main and answers every
// call with "postazione/irraggiungibile", so a secondary's data never lands in a local database.
std::shared_ptr<postazioni::cliente::Cliente> cliente_non_disponibile(
    postazioni::config::ConfigPostazione config);

// This computer's data at start-up, as the application and the test bridge both begin: the mode
// from postazione.json in the data directory (Locale when the directory is unknown; a secondary
// gets cliente_non_disponibile), then the database slot of apri_db, opened now in local mode.
struct AvvioDati {
    postazioni::Modo modo;
    std::shared_ptr<Db> db;
};
AvvioDati avvio_dati(const std::expected<std::filesystem::path, platform::PlatformError>& data_dir,
                     const std::expected<std::filesystem::path, platform::PlatformError>& db_path,
                     std::shared_ptr<AppSlot> slot);

}  // namespace commands
