/*
 * Connects the entrance server, which tablets and linked workstations reach, to the desktop
 * application. It gives the server its database access and its notices to the page, builds the
 * functions through which `Stato` starts the server and reads its settings, and registers the
 * page's commands. A command that changes or uses the server first checks that this computer is
 * not a secondary, then works through the store or `Stato`, and answers with JSON or a coded
 * refusal. Switching the tablets on or off saves the setting inside `Stato::imposta`, then starts
 * or stops the watch to match what was saved. The test overrides for addresses, clock and watch
 * period are shared state behind one mutex.
 */
#include "commands/ingressi.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "commands/db.hpp"
#include "commands/porta.hpp"
#include "crm/answer.hpp"
#include "crm/dates.hpp"
#include "crm/devices.hpp"
#include "crm/settings.hpp"
#include "ingressi/certificato.hpp"
#include "ingressi/postazioni.hpp"
#include "ingressi/server.hpp"
#include "ingressi/tablet.hpp"
#include "platform/platform.hpp"
#include "util/crypto.hpp"

namespace commands {

namespace {

// `lavoro` through `via` (with_store or with_lettura) on the registered slot; a refusal's code.
template <class Via>
std::expected<void, std::string> sul_db(AppHandle& app, Via via,
                                        const std::function<void(store::Store&)>& lavoro) {
    Db* db = app.state().find<Db>();
    if (!db) return std::unexpected(std::string("database non registrato"));
    // `lavoro` returns nothing, so the wrapper always reports success: a refusal seen below comes
    // from `via` itself. Work that can fail must carry its own result out through what it
    // captures.
    auto r = via(*db, [&](store::Store& s) -> std::expected<void, CmdError> {
        lavoro(s);
        return {};
    });
    // Only the code crosses to the server's side; the refusal's message is dropped here.
    if (!r) return std::unexpected(r.error().code);
    return {};
}

}  // namespace

std::expected<void, std::string> ArchivioApp::store(
    const std::function<void(store::Store&)>& lavoro) {
    return sul_db(
        *app_, [](Db& db, auto&& w) { return with_store(db, w); }, lavoro);
}

std::expected<void, std::string> ArchivioApp::lettura(
    const std::function<void(store::Store&)>& lavoro) {
    return sul_db(
        *app_, [](Db& db, auto&& w) { return with_lettura(db, w); }, lavoro);
}

// Answers the error only while a restore is under way. With no database registered it answers
// nothing, and the missing database shows up later as the refusal of `store` or `lettura`.
std::optional<util::Errore> ArchivioApp::ripristino() const {
    Db* db = app_->state().find<Db>();
    if (db == nullptr || !db->in_ripristino()) return std::nullopt;
    return ripristino_in_corso();
}

std::expected<void, std::string> ArchivioApp::con_lettura(
    const std::function<void(const store::sql::Connection&)>& lavoro) {
    return lettura([&](store::Store& s) { lavoro(s.conn()); });
}

// Same bare connection as `con_lettura`, but taken through `with_store` instead of `with_lettura`:
// the choice between the two decides how the database is held, not what `lavoro` receives.
std::expected<void, std::string> ArchivioApp::con(
    const std::function<void(const store::sql::Connection&)>& lavoro) {
    return store([&](store::Store& s) { lavoro(s.conn()); });
}

// The sink keeps a reference to `app`, so the handle must outlive whoever holds the sink.
ingressi::Sink avvisi_app(AppHandle& app) {
    return [&app](const ingressi::Avviso& a) {
        // Building the JSON or emitting it may throw; the notice is then lost, but the exception
        // does not reach the server code that was reporting a pairing already done.
        try {
            Json payload = {{"id", a.id}, {"ip", a.ip.text()}, {"name", a.nome}};
            // Any kind other than `Tablet` is announced as a workstation.
            app.emit(a.tipo == ingressi::Avviso::Tipo::Tablet ? "ingressi-abbinato"
                                                              : "postazioni-collegata",
                     payload);
        } catch (...) {
        }
    };
}

}  // namespace commands

// ---- The entrance-server commands and their glue ----

namespace commands {

namespace {

using ingressi::accensione::ImpostazioniServer;
using ingressi::accensione::Stato;

// Guards the three test overrides below. The readers return copies made under the lock, so a
// caller goes on using its value after the lock is released, even if a test replaces the override
// meanwhile.
std::mutex ascolto_mutex;
// Unset means the real addresses; a list that is set but empty still counts as an override.
std::optional<std::vector<ingressi::Ip>> ascolto_prova;
std::optional<std::chrono::milliseconds> periodo_prova;             // under ascolto_mutex
std::shared_ptr<const ingressi::guardie::Orologio> orologio_prova;  // under ascolto_mutex

std::chrono::milliseconds periodo_sorveglianza() {
    std::lock_guard l(ascolto_mutex);
    return periodo_prova.value_or(PERIODO_SORVEGLIANZA);
}

std::optional<std::vector<ingressi::Ip>> ascolto_corrente() {
    std::lock_guard l(ascolto_mutex);
    return ascolto_prova;
}

std::shared_ptr<const ingressi::guardie::Orologio> orologio_corrente() {
    std::lock_guard l(ascolto_mutex);
    return orologio_prova;
}

std::int64_t unix_ora() {
    using namespace std::chrono;
    // A clock set before 1970 gives a negative count, which becomes 0: -5 seconds is answered as
    // 0.
    return std::max<std::int64_t>(
        duration_cast<seconds>(system_clock::now().time_since_epoch()).count(), 0);
}

std::optional<std::string> scadenza_file(const std::filesystem::path& p) {
    auto testo = ingressi::certificato::leggi_file(p);
    // Two layers to pass: the read may fail, or succeed with no text to give. Both end as no
    // expiry, as does a certificate whose date cannot be read, so the page sees one null for the
    // three cases.
    if (!testo || !*testo) return std::nullopt;
    auto s = ingressi::certificato::scadenza(**testo);
    if (!s) return std::nullopt;
    return *s;
}

CmdError server_spento() {
    return CmdError{"crm/checkin-server-off", "il server degli ingressi e' spento"};
}

}  // namespace

std::uint16_t porta_ingressi(std::int64_t n) {
    // The range is checked before narrowing, because the cast would wrap silently: 70000 would
    // become port 4464 and 65536 port 0. Both, like 0 and negative numbers, give the default port
    // instead.
    return n >= 1 && n <= 65535 ? static_cast<std::uint16_t>(n)
                                : ingressi::accensione::PORTA_PREDEFINITA;
}

CmdError errore_ingressi(std::string testo) {
    return CmdError{"crm/checkin-server", std::move(testo)};
}

// The mode is read afresh on each call, so a command obeys the mode in force when it runs, not the
// one at registration.
std::expected<void, CmdError> solo_fuori_postazione(const postazioni::ModoApp& modo) {
    const auto m = modo.adesso();
    if (postazioni::locale(m)) return {};
    // A secondary, or a computer whose workstation configuration could not be read: either way
    // the tablets and the workstation network are not this computer's to run.
    return std::unexpected(
        CmdError{"postazione/solo-principale",
                 "su una postazione il tablet e le postazioni collegate non ci sono: sono del "
                 "principale"});
}

std::expected<ImpostazioniServer, CmdError> impostazioni_server(
    const store::sql::Connection& c, const crm::settings::CrmSettings& imp) {
    // The workstations' switch is not part of `imp` and is read from the same connection. A caller
    // that has just saved settings should pass the saved ones, so that both halves describe the
    // same state.
    auto post = crm::settings::stations_enabled(c);
    if (!post) return std::unexpected(cmd_error_from_crm(post.error()));
    return ImpostazioniServer{porta_ingressi(imp.checkin_port), imp.checkin_tablet_enabled, *post};
}

// An empty answer means the settings could not be read, which is not the same as a server switched
// off.
std::optional<ImpostazioniServer> leggi_server(AppHandle& app) {
    Db* db = app.state().find<Db>();
    if (!db) return std::nullopt;
    auto r = with_store(*db, [](store::Store& s) -> std::expected<ImpostazioniServer, CmdError> {
        auto imp = crm::settings::get(s.conn());
        if (!imp) return std::unexpected(cmd_error_from_crm(imp.error()));
        return impostazioni_server(s.conn(), *imp);
    });
    if (!r) return std::nullopt;
    return *r;
}

Json dopo_impostazione(AppHandle& app) {
    const auto s = leggi_server(app);
    // Settings that cannot be read take the same branch as a server switched off: the watch stops.
    if (s && s->acceso())
        sorveglia_ingressi(app);
    else
        app.state().get<Stato>().ferma_sorveglianza();
    return stato_ingressi(app);
}

Json stato_ingressi(AppHandle& app) {
    Json out = Json::object();
    // The snapshot replaces the whole object, so it must come before the two expiry fields;
    // assigned after them it would erase them. Without a registered `Stato` the answer holds just
    // those two.
    if (auto* st = app.state().find<Stato>()) out = st->istantanea(unix_ora());
    const auto dir = platform::data_dir();
    out["scadenzaCertificato"] =
        dir ? crm::or_null<Json>(scadenza_file(*dir / "ingressi-cert.pem")) : Json(nullptr);
    out["scadenzaRadice"] =
        dir ? crm::or_null<Json>(scadenza_file(*dir / "ingressi-ca.pem")) : Json(nullptr);
    return out;
}

// Passing `nullopt` brings back the machine's own addresses. A server already started keeps the
// list it was given, since `avvia` reads the override at each start.
void ascolto_di_prova(std::optional<std::vector<ingressi::Ip>> indirizzi) {
    std::lock_guard l(ascolto_mutex);
    ascolto_prova = std::move(indirizzi);
}

void orologio_di_prova(std::shared_ptr<const ingressi::guardie::Orologio> orologio) {
    std::lock_guard l(ascolto_mutex);
    orologio_prova = std::move(orologio);
}

void sorveglianza_di_prova(std::optional<std::chrono::milliseconds> periodo) {
    std::lock_guard l(ascolto_mutex);
    periodo_prova = periodo;
}

namespace {

// `handle` is called inside the functions that need the application, not here, so these
// dependencies can be built before the application exists. Until then a start is refused with
// "applicazione non pronta" and the settings read as unknown.
ingressi::accensione::Dipendenze dipendenze(std::function<AppHandle*()> handle) {
    ingressi::accensione::Dipendenze d;
    d.avvia = [handle](std::uint16_t porta, bool postazioni)
        -> std::expected<std::unique_ptr<ingressi::http::Gestore>, std::string> {
        AppHandle* app = handle();
        if (!app) return std::unexpected(std::string("applicazione non pronta"));
        ingressi::server::Avvio a;
        auto dir = platform::data_dir();
        if (dir)
            a.cartella = *dir;
        else
            a.cartella = std::unexpected(dir.error().text());
        a.porta = porta;
        a.postazioni = postazioni;
        a.archivio = std::make_unique<ArchivioApp>(*app);
        a.avviso = avvisi_app(*app);
        a.nome = platform::nome_macchina();
        // Both sets of handlers are registered whatever `postazioni` says; the flag reaches the
        // server separately, in `a.postazioni`.
        ingressi::server::gestori_tablet(a.gestori);
        ingressi::postazioni::gestori_postazioni(a.gestori);
        a.ascolto = ascolto_corrente();
        // Assigned only when a test clock is set, so that a null pointer does not replace the
        // clock `Avvio` starts with.
        if (auto o = orologio_corrente()) a.orologio = std::move(o);
        return ingressi::server::avvia(std::move(a));
    };
    d.leggi = [handle]() -> std::optional<ImpostazioniServer> {
        AppHandle* app = handle();
        if (!app) return std::nullopt;
        return leggi_server(*app);
    };
    d.ascolto = [](bool postazioni) {
        // The same override that `avvia` passes in `a.ascolto`, so the addresses reported here
        // agree with those a start is told to use.
        if (auto p = ascolto_corrente()) return *p;
        return ingressi::server::indirizzi_ascolto(postazioni,
                                                   ingressi::server::Ambiente::sistema());
    };
    d.preferito = [] { return ingressi::server::Ambiente::sistema().preferito(); };
    d.stampa = [](const std::string& riga) { std::fprintf(stderr, "%s\n", riga.c_str()); };
    // As a start loads them (server::avvia): the machine's addresses, the system clock.
    d.certificati = []() -> std::expected<ingressi::certificato::Certificati, std::string> {
        auto dir = platform::data_dir();
        if (!dir) return std::unexpected(dir.error().text());
        return ingressi::certificato::carica_o_crea(*dir);
    };
    return d;
}

}  // namespace

// Captures the handle by reference: `app` must outlive the dependencies and whatever holds them.
ingressi::accensione::Dipendenze dipendenze_ingressi(AppHandle& app) {
    return dipendenze([&app] { return &app; });
}

// The lambda shares ownership of the slot, so the slot itself cannot go away first; its content
// may still be null, which `dipendenze` checks at each call.
ingressi::accensione::Dipendenze dipendenze_ingressi(std::shared_ptr<AppSlot> slot) {
    return dipendenze([slot] { return slot->get(); });
}

void sorveglia_ingressi(AppHandle& app) {
    if (auto* st = app.state().find<Stato>()) st->sorveglia(periodo_sorveglianza());
}

void ingressi_all_avvio(AppHandle& app) {
    auto* st = app.state().find<Stato>();
    if (!st) return;
    try {
        // Detached, so the application's start does not wait for the server's. Nobody joins this
        // thread and it holds a plain pointer: `Stato` must stay alive until `all_avvio` returns.
        // The period is read here, before the thread runs.
        std::thread([st, periodo = periodo_sorveglianza()] { st->all_avvio(periodo); }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "[qv-bravon] server degli ingressi non avviato: %s\n", e.what());
    }
}

void ingressi_alla_chiusura(AppHandle& app) {
    if (auto* st = app.state().find<Stato>()) {
        // The watch goes first, so that it is no longer at work on a server being turned off.
        st->ferma_sorveglianza();
        st->spegni();
    }
}

void aggiungi_ingressi(Table& t) {
    using R = std::expected<Json, CmdError>;
    // Captured by copy in the handlers below, which run after this function and its locals are
    // gone.
    auto principale = [](AppHandle& app) {
        return solo_fuori_postazione(app.state().get<postazioni::ModoApp>());
    };
    // The one command here without the `principale` check: a secondary may ask for the state too.
    t.add("ingressi_stato", Runs::task, [](AppHandle& app) -> R { return stato_ingressi(app); });
    t.add("ingressi_imposta", Runs::pool, {"attivo"},
          [principale](AppHandle& app, bool attivo) -> R {
              if (auto p = principale(app); !p) return std::unexpected(p.error());
              auto& st = app.state().get<Stato>();
              Db& db = app.state().get<Db>();
              // The setting is saved inside `imposta`, which receives the resulting server
              // settings or the refusal. `CmdError` is its error type, so a database refusal
              // reaches the page with its own code.
              auto r = st.imposta<CmdError>([&]() -> std::expected<ImpostazioniServer, CmdError> {
                  return with_store(
                      db, [&](store::Store& s) -> std::expected<ImpostazioniServer, CmdError> {
                          const auto& c = s.conn();
                          auto imp = crm::settings::get(c);
                          if (!imp) return std::unexpected(cmd_error_from_crm(imp.error()));
                          // Settings are read, changed in this one field and written back within a
                          // single `with_store`, so the other fields go back as they were just
                          // read.
                          imp->checkin_tablet_enabled = attivo;
                          // The first ten characters of the current instant are taken as the day.
                          // If they do not parse, the command is refused before `set`, and nothing
                          // is written.
                          auto oggi = crm::Date::parse(istante_corrente().substr(0, 10));
                          if (!oggi)
                              return std::unexpected(
                                  CmdError{"crm/invalid-input", "data di sistema non valida"});
                          auto salvate = crm::settings::set(c, *imp, *oggi);
                          if (!salvate) return std::unexpected(cmd_error_from_crm(salvate.error()));
                          // Built from what `set` returned rather than from the request, so the
                          // server follows the values as saved.
                          return impostazioni_server(c, *salvate);
                      });
              });
              if (!r) return std::unexpected(r.error());
              // Called after `imposta` has returned, because it opens the store again to read back
              // what was saved.
              return dopo_impostazione(app);
          });
    t.add("ingressi_collega", Runs::task, [principale](AppHandle& app) -> R {
        if (auto p = principale(app); !p) return std::unexpected(p.error());
        auto c = app.state().get<Stato>().collega();
        // No link to give is answered as "crm/checkin-server-off", which the page can tell apart
        // from a failure of the server.
        if (!c) return std::unexpected(server_spento());
        Json out = Json::object();
        out["url"] = c->url;
        out["urls"] = c->urls;
        out["scade"] = c->scade;
        out["impronta"] = c->impronta;
        return out;
    });
    t.add("ingressi_chiudi_collegamento", Runs::task, [principale](AppHandle& app) -> R {
        if (auto p = principale(app); !p) return std::unexpected(p.error());
        app.state().get<Stato>().chiudi_collegamento();
        return Json(nullptr);
    });
    t.add("ingressi_dispositivi", Runs::task, [principale](AppHandle& app) -> R {
        if (auto p = principale(app); !p) return std::unexpected(p.error());
        auto lista = with_store(
            app.state().get<Db>(),
            [](store::Store& s) -> std::expected<std::vector<crm::devices::Device>, CmdError> {
                auto l = crm::devices::list(s.conn(), crm::devices::KIND_TABLET);
                if (!l) return std::unexpected(cmd_error_from_crm(l.error()));
                return std::move(*l);
            });
        if (!lista) return std::unexpected(lista.error());
        // The devices come from the database, their addresses from `Stato`; the two are joined by
        // device id below.
        const auto ip = app.state().get<Stato>().indirizzi_dispositivi();
        Json out = Json::array();
        for (const auto& d : *lista) {
            Json j = d;
            const auto it = ip.find(d.id);
            // A device with no known address stays in the list with a null `ip`: with devices 3
            // and 7 stored and an address only for 7, both are listed and 3 has null.
            j["ip"] = it == ip.end() ? Json(nullptr) : Json(it->second.text());
            out.push_back(std::move(j));
        }
        return out;
    });
    t.add("ingressi_scollega", Runs::task, {"id"},
          [principale](AppHandle& app, std::int64_t id) -> R {
              if (auto p = principale(app); !p) return std::unexpected(p.error());
              const auto ora = istante_corrente();
              auto r = with_store(app.state().get<Db>(),
                                  [&](store::Store& s) -> std::expected<void, CmdError> {
                                      auto v = crm::devices::revoke(s.conn(), id, ora);
                                      if (!v) return std::unexpected(cmd_error_from_crm(v.error()));
                                      return {};
                                  });
              if (!r) return std::unexpected(r.error());
              return Json(nullptr);
          });
    // Makes the handler for both regeneration commands; `radice` is copied into it and chooses
    // between the root and the server's certificate.
    auto certificati = [principale](bool radice) {
        return [principale, radice](AppHandle& app) -> R {
            if (auto p = principale(app); !p) return std::unexpected(p.error());
            auto dir = platform::data_dir();
            if (!dir) return std::unexpected(errore_ingressi(dir.error().text()));
            // The result reads the other way round from an `expected`: a text is the error, and
            // `nullopt` means success.
            auto r = app.state().get<Stato>().a_server_fermo<std::optional<std::string>>(
                [&]() -> std::optional<std::string> {
                    auto c = radice ? ingressi::certificato::rigenera_radice(*dir)
                                    : ingressi::certificato::rigenera(*dir);
                    if (!c) return c.error();
                    return std::nullopt;
                });
            if (r) return std::unexpected(errore_ingressi(*r));
            // The state reads the certificate files again, so the expiry dates answered are those
            // of the files just regenerated.
            return stato_ingressi(app);
        };
    };
    t.add("ingressi_rigenera_certificato", Runs::pool, certificati(false));
    t.add("ingressi_rigenera_radice", Runs::pool, certificati(true));
    t.add("ingressi_certificato", Runs::pool, [principale](AppHandle& app) -> R {
        if (auto p = principale(app); !p) return std::unexpected(p.error());
        auto dir = platform::data_dir();
        if (!dir) return std::unexpected(errore_ingressi(dir.error().text()));
        auto valida = ingressi::certificato::radice_valida(*dir);
        if (!valida) return std::unexpected(errore_ingressi(valida.error()));
        std::string pem;
        // Three outcomes: an error, refused above; a valid root, used as it is without going
        // through `a_server_fermo`; or no valid root, in which case certificates are loaded or
        // created through `Stato` and the root is taken from the result.
        if (*valida) {
            pem = **valida;
        } else {
            auto c = app.state()
                         .get<Stato>()
                         .a_server_fermo<
                             ingressi::certificato::Esito<ingressi::certificato::Certificati>>(
                             [&] { return ingressi::certificato::carica_o_crea(*dir); });
            if (!c) return std::unexpected(errore_ingressi(c.error()));
            pem = c->radice_pem;
        }
        // The bytes, the print and the expiry are all derived from the same `pem`, so they
        // describe one certificate even if the files change meanwhile.
        auto der = ingressi::certificato::der(pem);
        if (!der) return std::unexpected(errore_ingressi(der.error()));
        auto impronta = ingressi::certificato::impronta(pem);
        if (!impronta) return std::unexpected(errore_ingressi(impronta.error()));
        auto scadenza = ingressi::certificato::scadenza(pem);
        if (!scadenza) return std::unexpected(errore_ingressi(scadenza.error()));
        Json out = Json::object();
        // DER is binary and a JSON string must be valid UTF-8, hence the base64.
        out["derBase64"] = util::base64_encode(*der);
        out["impronta"] = *impronta;
        out["scadenza"] = *scadenza;
        return out;
    });
}

}  // namespace commands
