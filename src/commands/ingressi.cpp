#include "commands/ingressi.hpp"

#include "commands/db.hpp"

namespace commands {

std::expected<void, std::string> ArchivioApp::store(
    const std::function<void(store::Store&)>& lavoro) {
    Db* db = app_->state().find<Db>();
    if (!db) return std::unexpected(std::string("database non registrato"));
    auto r = with_store(*db, [&](store::Store& s) -> std::expected<void, CmdError> {
        lavoro(s);
        return {};
    });
    if (!r) return std::unexpected(r.error().code);
    return {};
}

std::expected<void, std::string> ArchivioApp::con(
    const std::function<void(const store::sql::Connection&)>& lavoro) {
    return store([&](store::Store& s) { lavoro(s.conn()); });
}

ingressi::Sink avvisi_app(AppHandle& app) {
    return [&app](const ingressi::Avviso& a) {
        try {
            Json payload = {{"id", a.id}, {"ip", a.ip.text()}, {"name", a.nome}};
            app.emit(a.tipo == ingressi::Avviso::Tipo::Tablet ? "ingressi-abbinato"
                                                              : "postazioni-collegata",
                     payload);
        } catch (...) {
        }
    };
}

}  // namespace commands
