#include "commands/ipc.hpp"

#include "commands/dati.hpp"
#include "commands/ingressi.hpp"

namespace commands {

Table ipc_table() {
    Table table;
    aggiungi_dati(table);
    aggiungi_stato_postazione(table);
    aggiungi_ingressi(table);
    // The spreadsheet reader (tabella_leggi), the other workstation commands (postazione_*,
    // postazioni_*) and update (aggiornamento_*) commands
    // register here as their bodies land; until then they are refused as unknown commands.
    return table;
}

}  // namespace commands
