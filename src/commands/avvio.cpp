/*
 * Reports the database's opening and its stop to the page in two ways: avvio_stato answers on
 * request, and the listener of ascolta_fermi() emits an event. Both build the stop with
 * fermo_json(), so the page reads one shape.
 */
#include "commands/avvio.hpp"

namespace commands {

Json stato_avvio(const DbApertura& apertura, const std::optional<store::Fermo>& fermo) {
    Json copie = Json::array();
    for (const auto& c : apertura.copie)
        copie.push_back(Json{{"nome", c.nome}, {"cartella", c.cartella}, {"byte", c.byte}});
    return Json{{"inCorso", apertura.in_corso},
                {"fase", apertura.fase},
                {"frazione", apertura.frazione},
                {"copie", std::move(copie)},
                {"fermo", fermo ? fermo_json(*fermo) : Json(nullptr)}};
}

Json fermo_json(const store::Fermo& fermo) {
    return Json{{"file", std::filesystem::path(fermo.file).filename().string()},
                {"motivo", fermo.errore().message()}};
}

void ascolta_fermi(std::shared_ptr<AppSlot> slot, std::filesystem::path db) {
    // The callback runs after this function has returned, so it owns its slot pointer and path.
    store::al_fermo([slot = std::move(slot), db = std::move(db)](const store::Fermo& fermo) {
        std::error_code ec;
        // Compares the files themselves, not their spelling, so a link to the database matches. An
        // error yields false and the stop is skipped.
        if (!std::filesystem::equivalent(fermo.database, db, ec)) return;
        if (AppHandle* app = slot->get()) app->emit(EVENTO_FERMO, fermo_json(fermo));
    });
}

void aggiungi_avvio(Table& t) {
    t.add("avvio_stato", Runs::task, [](AppHandle& app) -> std::expected<Json, CmdError> {
        const Db& db = app.state().get<Db>();
        return stato_avvio(db.apertura(), db.fermo());
    });
    t.add("avvio_copie_dette", Runs::task, [](AppHandle& app) -> std::expected<void, CmdError> {
        app.state().get<Db>().copie_dette();
        return {};
    });
}

}  // namespace commands
