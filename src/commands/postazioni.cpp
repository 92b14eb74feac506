/*
 * Switches the workstations on or off, opens and closes their pairing, lists the paired ones and
 * revokes one. A body passes the mode gate first, then takes what it needs from the managed state:
 * device and settings records through with_store on Db, pairing and addresses from the shared
 * Stato. Errors of the crm layer become CmdError before they leave the store callback, and a body
 * hands the first failure straight back.
 */
#include "commands/postazioni.hpp"

#include "commands/db.hpp"
#include "commands/ingressi.hpp"
#include "commands/porta.hpp"
#include "crm/devices.hpp"
#include "crm/settings.hpp"
#include "ingressi/accensione.hpp"
#include "postazioni/codice.hpp"
#include "postazioni/modo.hpp"

namespace commands {

namespace {

using ingressi::accensione::ImpostazioniServer;
using ingressi::accensione::Stato;
using R = std::expected<Json, CmdError>;

// Called before anything else in each body, so a refusal leaves both Db and Stato untouched.
std::expected<void, CmdError> principale(AppHandle& app) {
    return solo_fuori_postazione(app.state().get<postazioni::ModoApp>());
}

R imposta(AppHandle& app, bool attivo) {
    if (auto p = principale(app); !p) return std::unexpected(p.error());
    auto& st = app.state().get<Stato>();
    Db& db = app.state().get<Db>();
    // The store work goes in as a callback that Stato::imposta is given, and its result is either
    // the server settings built from the store or the CmdError that stopped it.
    auto r = st.imposta<CmdError>([&]() -> std::expected<ImpostazioniServer, CmdError> {
        return with_store(db, [&](store::Store& s) -> std::expected<ImpostazioniServer, CmdError> {
            const auto& c = s.conn();
            if (auto w = crm::settings::set_stations_enabled(c, attivo); !w)
                return std::unexpected(cmd_error_from_crm(w.error()));
            // Read back on the same connection after the write, so the server settings are built
            // from the switch just stored together with the other settings.
            auto imp = crm::settings::get(c);
            if (!imp) return std::unexpected(cmd_error_from_crm(imp.error()));
            return impostazioni_server(c, *imp);
        });
    });
    if (!r) return std::unexpected(r.error());
    return dopo_impostazione(app);
}

R collega(AppHandle& app) {
    if (auto p = principale(app); !p) return std::unexpected(p.error());
    auto c = app.state().get<Stato>().collega_postazione();
    if (!c) return std::unexpected(CmdError{"postazione/spente", "le postazioni sono spente"});
    // The addresses, port, code and fingerprint travel as one text; only the expiry is answered
    // beside it.
    const std::string codice =
        postazioni::codice::codifica({c->indirizzi, c->porta, c->codice, c->impronta});
    Json out = Json::object();
    out["codice"] = codice;
    out["scade"] = c->scade;
    return out;
}

R chiudi(AppHandle& app) {
    if (auto p = principale(app); !p) return std::unexpected(p.error());
    app.state().get<Stato>().chiudi_collegamento_postazione();
    return Json(nullptr);
}

R elenco(AppHandle& app) {
    if (auto p = principale(app); !p) return std::unexpected(p.error());
    auto lista = with_store(
        app.state().get<Db>(),
        [](store::Store& s) -> std::expected<std::vector<crm::devices::Device>, CmdError> {
            auto l = crm::devices::list(s.conn(), crm::devices::KIND_STATION);
            if (!l) return std::unexpected(cmd_error_from_crm(l.error()));
            return std::move(*l);
        });
    if (!lista) return std::unexpected(lista.error());
    // Fetched once, after the store call has ended, then matched to the rows by device id.
    const auto ip = app.state().get<Stato>().indirizzi_dispositivi();
    Json out = Json::array();
    for (const auto& d : *lista) {
        // Assembled as a map: the keys come out in alphabetical order.
        nlohmann::json j = d;
        // A device without a known address gets no "ip" from here, rather than a null.
        if (const auto it = ip.find(d.id); it != ip.end()) j["ip"] = it->second.text();
        out.push_back(Json(j));
    }
    return out;
}

R scollega(AppHandle& app, std::int64_t id) {
    if (auto p = principale(app); !p) return std::unexpected(p.error());
    // Taken before the store is entered, so a wait for it does not shift the revocation time.
    const auto ora = istante_corrente();
    auto r =
        with_store(app.state().get<Db>(), [&](store::Store& s) -> std::expected<void, CmdError> {
            auto v = crm::devices::revoke(s.conn(), id, ora);
            if (!v) return std::unexpected(cmd_error_from_crm(v.error()));
            return {};
        });
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
}

}  // namespace

void aggiungi_postazioni(Table& t) {
    // The names in braces are the JSON arguments, in the order of the body's parameters after the
    // handle; a count that differs throws at registration.
    t.add("postazioni_imposta", Runs::pool, {"attivo"}, imposta);
    t.add("postazioni_collega", Runs::task, collega);
    t.add("postazioni_chiudi_collegamento", Runs::task, chiudi);
    t.add("postazioni_elenco", Runs::task, elenco);
    t.add("postazioni_scollega", Runs::task, {"id"}, scollega);
}

}  // namespace commands
