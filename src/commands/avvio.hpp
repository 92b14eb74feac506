#pragma once
// The opening of the database at start-up, as the page follows it: the window shows at once while
// the slot opens the store on a thread of its own (Db::apri_in_sottofondo), and the page shows how
// far the opening has come, then tells the person once of the copies it made beside the file.
//
//   avvio_stato -> {inCorso, fase, frazione, copie: [{nome, cartella, byte}]}: the opening as it
//     stands (small executor: it never waits for the opening it reports); `fase` is the piece of
//     the opening running now ("copia", "migrazione", ...; "" before the first), `frazione` how
//     far that piece has come (0 to 1); `copie` the copies it made, until the page has told them.
//   avvio_copie_dette -> null: the page has told the person of the copies; they are not listed
//     again in this run.
//
// The database stopped because another program changed its files (store::Fermo, shared_map.hpp)
// is told to the page as the event EVENTO_FERMO, once, when it happens, and in avvio_stato's
// `fermo` for a page loaded afterwards: {file: the file's name ("bravon.db-shm"), motivo: the
// Italian text every data call is refused with}; null while the database runs.

#include <memory>
#include <optional>

#include "commands/db.hpp"
#include "commands/table.hpp"
#include "store/shared_map.hpp"

namespace commands {

// The event of a stopped database.
inline constexpr std::string_view EVENTO_FERMO = "database:fermo";

// The answer of avvio_stato for the slot's opening, and its stop.
Json stato_avvio(const DbApertura& apertura, const std::optional<store::Fermo>& fermo = {});
// The payload of EVENTO_FERMO, and avvio_stato's `fermo`.
Json fermo_json(const store::Fermo& fermo);

// From now on each stop of the database file at `db` (not of another file the process opens, such
// as a restore's scratch file) is told to the page of the application in `slot`, once it has one,
// as EVENTO_FERMO.
void ascolta_fermi(std::shared_ptr<AppSlot> slot, std::filesystem::path db);

void aggiungi_avvio(Table& t);

}  // namespace commands
