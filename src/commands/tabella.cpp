#include "commands/tabella.hpp"

#include "tabelle/base64.hpp"
#include "tabelle/tabelle.hpp"

namespace commands {

std::expected<Json, CmdError> tabella_leggi(std::string_view nome, std::string_view dati) {
    std::expected<Json, CmdError> out;
    {
        auto bytes = tabelle::base64_rigoroso(dati);
        if (!bytes) return std::unexpected(CmdError{"tabella/formato", std::move(bytes.error())});
        auto fogli = tabelle::leggi(nome, *bytes);
        if (fogli)
            out = tabelle::in_json(std::move(*fogli));
        else
            out = std::unexpected(CmdError{fogli.error().code, fogli.error().message});
    }
    // The file's bytes, the reader's work and the answer go back to the system once freed, rather
    // than staying with the process for the rest of its life.
    segna_chiamata_grande();
    return out;
}

void aggiungi_tabella(Table& t) {
    t.add("tabella_leggi", Runs::pool, {"nome", "dati"},
          [](AppHandle&, std::string nome, std::string dati) -> std::expected<Json, CmdError> {
              return tabella_leggi(nome, dati);
          });
}

}  // namespace commands
