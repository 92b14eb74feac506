#pragma once
// What the entrance server is given of the application: its store access over the database slot
// and its pairing-event sink over the application's events.

#include <memory>

#include "commands/table.hpp"
#include "ingressi/contesto.hpp"

namespace commands {

// The entrance server's store access: the closure runs with the open store under the `Db` lock.
// Without a registered `Db`: "database non registrato"; a marked lock or a closed store: the code
// of the command error ("db/locked", "db/unavailable").
class ArchivioApp final : public ingressi::Archivio {
  public:
    explicit ArchivioApp(AppHandle& app) : app_(&app) {}
    std::expected<void, std::string> con(
        const std::function<void(const store::sql::Connection&)>& lavoro) override;
    std::expected<void, std::string> store(
        const std::function<void(store::Store&)>& lavoro) override;

  private:
    AppHandle* app_;
};

// Emits "ingressi-abbinato" or "postazioni-collegata" with {id, ip, name}; failures are ignored.
ingressi::Sink avvisi_app(AppHandle& app);

}  // namespace commands
