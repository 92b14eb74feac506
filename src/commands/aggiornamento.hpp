#pragma once
// The update commands: aggiornamento_controlla and aggiornamento_installa, over the pending
// update (aggiornamenti::InAttesa, managed state) and the updater's settings
// (aggiornamenti::Impostazioni, managed state only in test builds; the program's own otherwise).

#include "commands/table.hpp"

namespace commands {

// Registers aggiornamento_controlla and aggiornamento_installa. Both run on the blocking pool:
// the check and the download wait on the network.
void aggiungi_aggiornamenti(Table& t);

}  // namespace commands
