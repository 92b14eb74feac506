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
#include "postazioni/abbina.hpp"
#include "postazioni/cliente.hpp"
#include "postazioni/config.hpp"
#include "postazioni/https.hpp"
#include "postazioni/modo.hpp"

namespace ingressi::accensione {
class Stato;
}

namespace commands {

// The status of this computer as the web UI sees it. JSON: an object with all eleven keys, in this
// order, null for a missing value: modo ("principale", "autonomo" or "postazione"), principale
// ({indirizzo, nome} or null), raggiungibile, ultimoContatto, errore, versionePrincipale,
// bloccataFino (while the main refuses this address: when its block ends, Unix seconds),
// orologio, validoDal, validoAl (while the main's certificate is refused for its dates: what this
// computer's clock read, and the dates the certificate is valid between, Unix seconds).
struct StatoPostazione {
    std::string modo;
    std::optional<Json> principale;
    std::optional<bool> raggiungibile;
    std::optional<std::int64_t> ultimo_contatto;
    std::optional<std::string> errore;
    std::optional<std::string> versione_principale;
    std::optional<std::int64_t> bloccata_fino;
    std::optional<std::int64_t> orologio;
    std::optional<std::int64_t> valido_dal;
    std::optional<std::int64_t> valido_al;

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

// Emits "postazione-stato" with `s`; a failure to emit is dropped.
void emetti_stato_postazione(AppHandle& app, const StatoPostazione& s);

// The client of a secondary with its state-change listener. The listener holds the client only
// weakly and emits "postazione-stato" (through Cliente::se_collegata, so never after the client
// left its main) once `slot` holds the application handle; changes before that are dropped.
std::shared_ptr<postazioni::cliente::ClienteHttps> cliente_postazione(
    const std::filesystem::path& data_dir, postazioni::config::ConfigPostazione config,
    std::shared_ptr<AppSlot> slot, postazioni::cliente::Opzioni opzioni = {});

// Whether this computer may become a secondary now: not already one ("postazione/e-principale"),
// a readable configuration ("postazione/config-illeggibile" with the reason), and in Locale
// neither the workstations switch on nor an entrance server running ("postazione/e-principale").
// `server` may be null (no entrance server registered).
std::expected<void, CmdError> puo_collegarsi(Db& db, const postazioni::Modo& modo,
                                             ingressi::accensione::Stato* server);

// Pairing: decode, pairing flag, puo_collegarsi, the exchange with the main (no lock held), the
// change lock, puo_collegarsi again, postazione.json saved, the client, passa_a_postazione.
std::expected<StatoPostazione, CmdError> collega_postazione(
    Db& db, postazioni::ModoApp& modo, ingressi::accensione::Stato* server,
    const std::filesystem::path& data_dir, std::string_view codice, std::string_view nome,
    AppHandle& app, const postazioni::cliente::OpzioniAbbina& abbina = {},
    const postazioni::cliente::Opzioni& opzioni = {});

// With the change lock held: the local store closed (MOTIVO_POSTAZIONE), the mode Postazione,
// the entrance server's watcher and the server stopped.
void passa_a_postazione(Db& db, postazioni::Cambio& cambio, ingressi::accensione::Stato* server,
                        std::shared_ptr<postazioni::cliente::Cliente> cliente);

// Leaving the main, under the change lock: the configuration deleted (through the client, or
// directly when it was unreadable), the mode Locale, the local store reopened.
std::expected<StatoPostazione, CmdError> scollega_postazione(Db& db, postazioni::ModoApp& modo,
                                                             const std::filesystem::path& data_dir);

// One ping of the main; the new status, or the ping's error.
std::expected<StatoPostazione, CmdError> riprova_postazione(Db& db, postazioni::ModoApp& modo);

// The page holds the answer of the forwarded write with this receipt (a secondary's client forgets
// it); nothing in any other mode.
void ricevuta_postazione(postazioni::ModoApp& modo, std::string_view ricevuta);

// Whether the local store holds athletes or members.
std::expected<bool, CmdError> dati_locali(Db& db);

// Registers postazione_dati_locali, postazione_collega, postazione_scollega, postazione_riprova,
// postazione_ricevuta.
void aggiungi_postazione(Table& t);

// Set only by tests (and the test bridge): the machine identity `postazione_collega` sends, in
// place of this computer's (none: this computer's again).
void macchina_di_prova(std::optional<std::string> macchina);

// This computer's data at start-up, as the application and the test bridge both begin: the mode
// from postazione.json in the data directory (Locale when the directory is unknown; a secondary
// gets the client of cliente_postazione, emitting once `slot` is filled), then the database slot
// of apri_db, opened now in local mode.
struct AvvioDati {
    postazioni::Modo modo;
    std::shared_ptr<Db> db;
};
// With `apertura_dopo` a local database is not opened yet (Db::da_aprire): the caller starts its
// opening with Db::apri_in_sottofondo.
AvvioDati avvio_dati(const std::expected<std::filesystem::path, platform::PlatformError>& data_dir,
                     const std::expected<std::filesystem::path, platform::PlatformError>& db_path,
                     std::shared_ptr<AppSlot> slot, bool apertura_dopo = false);

}  // namespace commands
