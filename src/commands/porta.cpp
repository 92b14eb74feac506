#include "commands/porta.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "crm/dates.hpp"
#include "postazioni/cliente.hpp"

namespace commands {

CmdError modo_cambiato() {
    return CmdError{"postazione/modo-cambiato",
                    "Bravon e' passato a un altro modo mentre la chiamata aspettava: non e' "
                    "partita"};
}

CmdError solo_principale() {
    return CmdError{"postazione/solo-principale",
                    "su una postazione questa operazione non c'e': si fa sul principale"};
}

CmdError config_illeggibile(std::string_view motivo) {
    return CmdError{"postazione/config-illeggibile", std::string(motivo)};
}

std::string istante_corrente() {
    using namespace std::chrono;
    const auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    return crm::iso_timestamp(std::max<std::int64_t>(secs, 0));
}

std::expected<Json, CmdError> porta(AppHandle& app, Chiamata c, std::string* ricevuta) {
    return porta(app.state().get<Db>(), app.state().get<postazioni::ModoApp>(), std::move(c),
                 ricevuta);
}

std::expected<Json, CmdError> porta(Db& db, postazioni::ModoApp& modo, Chiamata c,
                                    std::string* ricevuta) {
    postazioni::Modo adesso = modo.adesso();
    if (postazioni::locale(adesso)) {
        auto uso = modo.uso();
        if (!postazioni::locale(modo.adesso())) return std::unexpected(modo_cambiato());
        return porta_locale(db, std::move(c));
    }
    if (auto* p = std::get_if<postazioni::Postazione>(&adesso)) {
        if (c.solo_principale()) return std::unexpected(solo_principale());
        return p->cliente->chiama(std::move(c), ricevuta);
    }
    return std::unexpected(
        config_illeggibile(std::get<postazioni::ConfigIlleggibile>(adesso).motivo));
}

std::expected<Json, CmdError> porta_locale(Db& db, Chiamata c) {
    auto scrive = c.scrittura();
    if (!scrive) return std::unexpected(std::move(scrive.error()));
    const std::string now = istante_corrente();
    if (*scrive) {
        // A write's checks and rows (a large document's text, an entry's figures) need no
        // database: worked out before the store is taken, so that it is held for SQLite's work
        // only. What they refuse is answered in the store's turn, as before. Should the
        // preparation throw (out of memory), the call prepares under the store as it did, and
        // what it throws there goes as before.
        std::optional<postazioni::chiamata::Preparazione> p;
        try {
            p = c.prepara();
        } catch (...) {
            p.reset();
        }
        return with_store(db, [&](store::Store& s) {
            if (!p) return std::move(c).esegui(s, now);
            return std::move(c).esegui(s, now, std::move(*p));
        });
    }
    auto esegui = [&](store::Store& s) { return std::move(c).esegui(s, now); };
    if (c.prova_sul_file()) return with_store(db, esegui);
    return with_lettura(db, esegui);
}

}  // namespace commands
