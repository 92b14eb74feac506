#include "commands/ipc.hpp"

#include "commands/aggiornamento.hpp"
#include "commands/dati.hpp"

namespace commands {

Table ipc_table() {
    Table table;
    aggiungi_dati(table);
    aggiungi_stato_postazione(table);
    aggiungi_aggiornamenti(table);
    // The spreadsheet reader (tabella_leggi), the other workstation commands (postazione_*,
    // postazioni_*) and the entrance-server (ingressi_*) commands
    // register here as their bodies land; until then they are refused as unknown commands.
    return table;
}

}  // namespace commands
