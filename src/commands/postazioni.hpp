#pragma once
// The main workstation's commands of the workstations panel: the workstations switch
// (`postazioni_imposta`), a pairing code for a secondary (`postazioni_collega`), closing the
// pairing window (`postazioni_chiudi_collegamento`), the paired workstations with the address
// each last used (`postazioni_elenco`) and the revocation of one (`postazioni_scollega`). All five
// belong to a computer in mode Locale and refuse to run anywhere else.

#include "commands/table.hpp"

namespace commands {

// Registers the five postazioni_* commands above.
void aggiungi_postazioni(Table& table);

}  // namespace commands
