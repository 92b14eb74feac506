#include "commands/tabella.hpp"

#include "tabelle/base64.hpp"
#include "tabelle/tabelle.hpp"

namespace commands {

std::expected<Json, CmdError> tabella_leggi(std::string_view nome, std::string_view dati) {
    auto bytes = tabelle::base64_rigoroso(dati);
    if (!bytes) return std::unexpected(CmdError{"tabella/formato", std::move(bytes.error())});
    auto fogli = tabelle::leggi(nome, *bytes);
    if (!fogli) return std::unexpected(CmdError{fogli.error().code, fogli.error().message});
    Json out = Json::array();
    for (auto& f : *fogli) out.push_back(Json(f));
    return out;
}

void aggiungi_tabella(Table& t) {
    t.add("tabella_leggi", Runs::pool, {"nome", "dati"},
          [](AppHandle&, std::string nome, std::string dati) -> std::expected<Json, CmdError> {
              return tabella_leggi(nome, dati);
          });
}

}  // namespace commands
