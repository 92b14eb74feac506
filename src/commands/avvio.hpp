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

#include "commands/db.hpp"
#include "commands/table.hpp"

namespace commands {

// The answer of avvio_stato for the slot's opening.
Json stato_avvio(const DbApertura& apertura);

void aggiungi_avvio(Table& t);

}  // namespace commands
