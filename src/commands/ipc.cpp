#include "commands/ipc.hpp"

namespace commands {

Table ipc_table() {
    Table table;
    // The document-store and CRM commands (db_*, crm), the spreadsheet reader (tabella_leggi),
    // the workstation (postazion*_*), entrance-server (ingressi_*) and update
    // (aggiornamento_*) commands register here as their bodies land.
    return table;
}

}  // namespace commands
