#pragma once
// The IPC command table of the application: the same table serves the window (qv-bravon) and
// the loopback test bridge (qv-ipc-bridge).

#include "commands/table.hpp"

namespace commands {

// Every command of the application, registered on a new table. Commands join this table as
// their bodies are written; a build for the window tests adds its own test commands on top.
Table ipc_table();

}  // namespace commands
