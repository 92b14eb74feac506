#pragma once
// The data-call gate: every `db_*` and `crm` call of the web UI, as one Chiamata, runs here on
// the local store, on the main workstation through the client, or nowhere, by the mode of this
// computer. Blocking: call it on a pool thread only (the command table does).
//
// Local mode: the change lock of the mode is held, shared with the other data calls, from before
// the mode is read again until the call has ended, so no data call overlaps a change of mode. A
// writing call holds the Db mutex for its whole execution (writes run one at a time); a reading
// call runs on a read connection of the slot, beside other reads and beside the write of the
// moment. Secondary: no lock is held while the call travels.

#include <expected>
#include <string>

#include "commands/cmd_error.hpp"
#include "commands/db.hpp"
#include "commands/table.hpp"
#include "postazioni/chiamata.hpp"
#include "postazioni/modo.hpp"

namespace commands {

using postazioni::chiamata::Chiamata;

// The gate with the managed states Db and postazioni::ModoApp of the application.
std::expected<Json, CmdError> porta(AppHandle& app, Chiamata c, std::string* ricevuta = nullptr);
// The gate on the given states:
// - Locale: takes the change lock as a data call, reads the mode again (another mode:
//   "postazione/modo-cambiato", the call runs nowhere), runs porta_locale, releases the lock;
// - Postazione: a main-only call is refused with "postazione/solo-principale" and nothing is
//   sent; any other call goes to the client unchanged and its answer comes back unchanged, with
//   the client's receipt of a write the main ran in `ricevuta` (Cliente::chiama);
// - ConfigIlleggibile: config_illeggibile of the stored reason.
std::expected<Json, CmdError> porta(Db& db, postazioni::ModoApp& modo, Chiamata c,
                                    std::string* ricevuta = nullptr);
// The local execution: a `crm` name in neither list of sub-commands is refused before the slot
// is touched; the current instant is taken before the slot is locked; then a writing call runs
// under with_store and a reading call (Chiamata::scrittura false) under with_lettura, except a
// reading call that tries its change and rolls it back (Chiamata::prova_sul_file), which needs
// the writing connection and runs under with_store.
std::expected<Json, CmdError> porta_locale(Db& db, Chiamata c);

// The current instant in UTC, YYYY-MM-DDTHH:MM:SSZ, whole seconds (1970-01-01T00:00:00Z for a
// clock that reads earlier).
std::string istante_corrente();

// "postazione/modo-cambiato": the mode changed while the call waited for it.
CmdError modo_cambiato();
// "postazione/solo-principale": an operation of the main workstation only.
CmdError solo_principale();
// "postazione/config-illeggibile" with a copy of the reason as message.
CmdError config_illeggibile(std::string_view motivo);

}  // namespace commands
