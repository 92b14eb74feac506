#include "commands/ipc.hpp"

#include "commands/aggiornamento.hpp"
#include "commands/dati.hpp"
#include "commands/ingressi.hpp"
#include "commands/postazione.hpp"
#include "commands/tabella.hpp"

namespace commands {

Table ipc_table() {
    Table table;
    aggiungi_dati(table);
    aggiungi_stato_postazione(table);
    aggiungi_postazione(table);
    aggiungi_tabella(table);
    aggiungi_aggiornamenti(table);
    aggiungi_ingressi(table);
    // The other workstation commands (postazione_*, postazioni_*)
    // register here as their bodies land; until then they are refused as unknown commands.
    return table;
}

}  // namespace commands
