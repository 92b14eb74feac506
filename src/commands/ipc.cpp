/*
 * Builds the command table by passing one new table through each group's registration function in
 * turn and returning it by value; a group whose call is left out here has no commands in it.
 */
#include "commands/ipc.hpp"

#include "commands/aggiornamento.hpp"
#include "commands/avvio.hpp"
#include "commands/backup.hpp"
#include "commands/dati.hpp"
#include "commands/ingressi.hpp"
#include "commands/parti.hpp"
#include "commands/postazione.hpp"
#include "commands/postazioni.hpp"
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
    aggiungi_postazioni(table);
    aggiungi_backup(table);
    aggiungi_avvio(table);
    aggiungi_parti(table);
    return table;
}

}  // namespace commands
