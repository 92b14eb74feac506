#pragma once
// What the entrance server is given of the application: its store access over the database slot
// and its pairing-event sink over the application's events.

#include <memory>

#include "commands/table.hpp"
#include "ingressi/contesto.hpp"

namespace commands {

// The entrance server's store access: the closure runs with the open store under the `Db` lock.
// Without a registered `Db`: "database non registrato"; a marked lock, a closed store or a restore
// in progress: the code of the command error ("db/locked", "db/unavailable",
// "db/restore-running"), without waiting.
class ArchivioApp final : public ingressi::Archivio {
  public:
    explicit ArchivioApp(AppHandle& app) : app_(&app) {}
    std::expected<void, std::string> con(
        const std::function<void(const store::sql::Connection&)>& lavoro) override;
    std::expected<void, std::string> store(
        const std::function<void(store::Store&)>& lavoro) override;
    // On a read connection of the slot (with_lettura): also while a restore runs.
    std::expected<void, std::string> lettura(
        const std::function<void(store::Store&)>& lavoro) override;
    std::expected<void, std::string> con_lettura(
        const std::function<void(const store::sql::Connection&)>& lavoro) override;
    // ripristino_in_corso() while the slot is being restored.
    std::optional<util::Errore> ripristino() const override;

  private:
    AppHandle* app_;
};

// Emits "ingressi-abbinato" or "postazioni-collegata" with {id, ip, name}; failures are ignored.
ingressi::Sink avvisi_app(AppHandle& app);

}  // namespace commands

// ---- The entrance-server commands and their glue ----

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "commands/cmd_error.hpp"
#include "crm/settings.hpp"
#include "ingressi/accensione.hpp"
#include "postazioni/modo.hpp"

namespace commands {

// The stored port when it lies in 1..65535, else 8787.
std::uint16_t porta_ingressi(std::int64_t n);
// "crm/checkin-server" with the server's text.
CmdError errore_ingressi(std::string testo);
// Nothing in mode Locale; "postazione/solo-principale" on a secondary and when the workstation
// configuration cannot be read.
std::expected<void, CmdError> solo_fuori_postazione(const postazioni::ModoApp& modo);
// The server settings as stored: the port and tablet switch of `imp`, the workstation switch.
std::expected<ingressi::accensione::ImpostazioniServer, CmdError> impostazioni_server(
    const store::sql::Connection& c, const crm::settings::CrmSettings& imp);
// The server settings from the local database; none when they cannot be read.
std::optional<ingressi::accensione::ImpostazioniServer> leggi_server(AppHandle& app);
// After a switch was saved: the watcher runs while the server should be on, else stops; the
// snapshot.
Json dopo_impostazione(AppHandle& app);
// The snapshot with the expiry dates of the two certificate files.
Json stato_ingressi(AppHandle& app);
// What the entrance-server state needs of the application: through the handle, or through the
// slot the setup hook fills (before that, starts fail and no settings can be read).
ingressi::accensione::Dipendenze dipendenze_ingressi(AppHandle& app);
ingressi::accensione::Dipendenze dipendenze_ingressi(std::shared_ptr<AppSlot> slot);
// Set only by tests (and the test bridge): listen exactly here, for starts and the watcher's
// comparison alike.
void ascolto_di_prova(std::optional<std::vector<ingressi::Ip>> indirizzi);
// Set only by the test bridge: the clock of the entrance servers started from then on, in place of
// the system's.
void orologio_di_prova(std::shared_ptr<const ingressi::guardie::Orologio> orologio);

inline constexpr std::chrono::milliseconds PERIODO_SORVEGLIANZA{30'000};
// Set only by the test bridge: the watcher's period instead of PERIODO_SORVEGLIANZA, for the
// watchers started from then on.
void sorveglianza_di_prova(std::optional<std::chrono::milliseconds> periodo);

// The start-up thread (mode Locale only); returns at once. A thread that cannot be created is
// reported on standard error and the server stays off.
void ingressi_all_avvio(AppHandle& app);
void sorveglia_ingressi(AppHandle& app);
// The watcher first, then the server.
void ingressi_alla_chiusura(AppHandle& app);

// Registers the nine ingressi_* commands.
void aggiungi_ingressi(Table& table);

}  // namespace commands
