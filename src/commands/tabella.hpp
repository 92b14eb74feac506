#pragma once
// tabella_leggi: a spreadsheet or CSV file, sent by the page as its name and its bytes in base64,
// read into sheets of text rows. It works on its arguments alone: no database, no mode, never
// forwarded to a main workstation.

#include "commands/table.hpp"

namespace commands {

// The body: strict base64, then tabelle::leggi.
std::expected<Json, CmdError> tabella_leggi(std::string_view nome, std::string_view dati);

// Registers tabella_leggi (blocking pool).
void aggiungi_tabella(Table& t);

}  // namespace commands
