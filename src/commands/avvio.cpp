#include "commands/avvio.hpp"

namespace commands {

Json stato_avvio(const DbApertura& apertura) {
    Json copie = Json::array();
    for (const auto& c : apertura.copie)
        copie.push_back(Json{{"nome", c.nome}, {"cartella", c.cartella}, {"byte", c.byte}});
    return Json{{"inCorso", apertura.in_corso},
                {"fase", apertura.fase},
                {"frazione", apertura.frazione},
                {"copie", std::move(copie)}};
}

void aggiungi_avvio(Table& t) {
    t.add("avvio_stato", Runs::task, [](AppHandle& app) -> std::expected<Json, CmdError> {
        return stato_avvio(app.state().get<Db>().apertura());
    });
    t.add("avvio_copie_dette", Runs::task, [](AppHandle& app) -> std::expected<void, CmdError> {
        app.state().get<Db>().copie_dette();
        return {};
    });
}

}  // namespace commands
