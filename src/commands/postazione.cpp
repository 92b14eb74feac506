/*
 * Turns this computer's mode (local, secondary, or unreadable configuration) into the status
 * record the page shows, and carries out the moves between modes. At start-up avvio_dati reads the
 * mode first, because the mode decides how the database slot is made. Later, pairing and leaving
 * both hold the change lock while they touch the configuration file first and the mode after it,
 * so a failed file operation leaves the mode as it was. Both then build a new record from the
 * resulting mode, which the commands registered at the end give as their answer and also emit as
 * an event.
 */
#include "commands/postazione.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "commands/avvio.hpp"
#include "commands/ingressi.hpp"
#include "crm/settings.hpp"
#include "ingressi/accensione.hpp"
#include "platform/platform.hpp"
#include "postazioni/codice.hpp"

namespace commands {

namespace fs = std::filesystem;
using postazioni::cliente::StatoCollegamento;

void to_json(Json& j, const StatoPostazione& s) {
    // An empty optional becomes null instead of a missing key, so the page finds the same keys in
    // every mode.
    auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    j = Json::object();
    j["modo"] = s.modo;
    j["principale"] = s.principale ? *s.principale : Json(nullptr);
    j["raggiungibile"] = opt(s.raggiungibile);
    j["ultimoContatto"] = opt(s.ultimo_contatto);
    j["errore"] = opt(s.errore);
    j["versionePrincipale"] = opt(s.versione_principale);
    j["bloccataFino"] = opt(s.bloccata_fino);
    j["orologio"] = opt(s.orologio);
    j["validoDal"] = opt(s.valido_dal);
    j["validoAl"] = opt(s.valido_al);
}

// Works on the link state it is handed and asks the client nothing, so the listener in
// cliente_postazione can use it for the very change it was told of.
StatoPostazione stato_da(const postazioni::config::Principale& principale,
                         const StatoCollegamento& stato) {
    Json p = Json::object();
    // With addresses ["a", "b"] the page gets "a"; with an empty list it gets null, and element 0
    // is not touched.
    p["indirizzo"] = principale.indirizzi.empty() ? Json(nullptr) : Json(principale.indirizzi[0]);
    p["nome"] = principale.nome;
    // The values are matched to the fields by position, so a field added or moved in
    // StatoPostazione must be moved here too. The two certificate dates come last and stay empty
    // unless filled below.
    StatoPostazione out{"postazione",          std::move(p),  stato.raggiungibile,
                        stato.ultimo_contatto, stato.errore,  stato.versione_principale,
                        stato.bloccata_fino,   stato.orologio};
    if (stato.validita) {
        out.valido_dal = stato.validita->dal;
        out.valido_al = stato.validita->al;
    }
    return out;
}

// The two non-local modes return before the store is touched, so a record can be made for them
// while the local store is closed.
StatoPostazione stato_con(Db& db, const postazioni::Modo& modo) {
    if (const auto* p = std::get_if<postazioni::Postazione>(&modo))
        return stato_da(p->cliente->principale(), p->cliente->stato());
    if (std::holds_alternative<postazioni::ConfigIlleggibile>(modo)) {
        // Just `modo` is given here; the fields not set below stay empty and reach the page as
        // null.
        StatoPostazione s{"postazione"};
        s.raggiungibile = false;
        s.errore = "postazione/config-illeggibile";
        return s;
    }
    auto acceso = with_store(db, [](store::Store& s) -> std::expected<bool, CmdError> {
        auto on = crm::settings::stations_enabled(s.conn());
        if (!on) return std::unexpected(cmd_error_from_crm(on.error()));
        return *on;
    });
    // An error and a stored false both end as "autonomo": the first test fails for the error, the
    // second for the false.
    return StatoPostazione{acceso && *acceso ? "principale" : "autonomo"};
}

StatoPostazione stato_postazione(Db& db, const postazioni::ModoApp& modo) {
    return stato_con(db, modo.adesso());
}

namespace {

// The whole file, or the system's text of the failure.
std::expected<std::string, std::string> read_file(const fs::path& file) {
    // O_CLOEXEC keeps the descriptor from passing to a program this process may start while the
    // file is open.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::string text;
    char buf[8192];
    for (;;) {
        // One read may return less than the buffer holds, so the loop goes on until read gives 0.
        // A file of 10000 bytes would typically come as 8192, then 1808, then 0.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any byte arrived; nothing is lost by asking
            // again.
            if (errno == EINTR) continue;
            // Kept before close, which may overwrite errno and so change the reason reported.
            int err = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(err)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

// Reads the file again from the start to find a reason to show: the system's error comes first,
// then the parser's, and the fixed text is left for a file that gives neither.
std::string perche_illeggibile(const fs::path& file) {
    std::string detail;
    if (auto text = read_file(file); !text) {
        detail = text.error();
    } else if (auto c = postazioni::config::analizza(*text); !c) {
        detail = c.error();
    } else {
        detail = "illeggibile all'avvio";
    }
    return fmt::format("configurazione della postazione illeggibile ({}): {}", file.string(),
                       detail);
}

postazioni::Modo modo_all_avvio(const fs::path& data_dir, std::shared_ptr<AppSlot> slot,
                                const CreaCliente& crea) {
    const fs::path file = postazioni::config::percorso(data_dir);
    // A configuration that reads settles the mode at once; the checks below tell a missing file
    // from a broken one.
    if (auto config = postazioni::config::leggi(data_dir))
        return postazioni::Postazione{crea(data_dir, std::move(*config), std::move(slot))};
    // With the error_code form a failed check does not throw. A missing file leaves `ec` clear,
    // while a path that cannot be examined sets it; both give false, so `ec` must be tested too,
    // or an unknown state would start as Locale.
    std::error_code ec;
    const bool exists = fs::exists(file, ec);
    if (!exists && !ec) return postazioni::Locale{};
    return postazioni::ConfigIlleggibile{perche_illeggibile(file)};
}

void emetti_stato_postazione(AppHandle& app, const StatoPostazione& s) {
    // The emission comes after the change it reports, so an exception let out here would make a
    // completed pairing or departure look failed. Building the JSON is inside the block because it
    // can throw as well.
    try {
        Json j;
        to_json(j, s);
        app.emit("postazione-stato", j);
    } catch (...) {
        // The page learns the state at its next read.
    }
}

std::shared_ptr<postazioni::cliente::ClienteHttps> cliente_postazione(
    const fs::path& data_dir, postazioni::config::ConfigPostazione config,
    std::shared_ptr<AppSlot> slot, postazioni::cliente::Opzioni opzioni) {
    using postazioni::cliente::ClienteHttps;
    // Filled right after the client exists: the listener never keeps the client alive.
    auto debole = std::make_shared<std::weak_ptr<ClienteHttps>>();
    // The client's constructor wants the listener before a weak pointer to the client can exist,
    // hence the shared holder that is filled afterwards. The listener also shares `slot`, so a
    // handle set after this function returns is still seen.
    auto ascoltatore = [debole, slot](const StatoCollegamento& s) {
        // The lock gives null while the client is still being built and again once it is
        // destroyed; a change told at either time is dropped.
        auto c = debole->lock();
        if (!c) return;
        AppHandle* app = slot ? slot->get() : nullptr;
        if (!app) return;
        c->se_collegata(
            [app](const postazioni::config::Principale& p, const StatoCollegamento& st) {
                emetti_stato_postazione(*app, stato_da(p, st));
            },
            s);
    };
    auto c = std::make_shared<ClienteHttps>(data_dir, std::move(config), std::move(ascoltatore),
                                            std::move(opzioni));
    *debole = c;
    return c;
}

namespace {

// The workstations switch; a marked slot, a closed store or a failed read count as off.
bool postazioni_accese(Db& db) {
    auto acceso = with_store(db, [](store::Store& s) -> std::expected<bool, CmdError> {
        auto on = crm::settings::stations_enabled(s.conn());
        if (!on) return std::unexpected(cmd_error_from_crm(on.error()));
        return *on;
    });
    return acceso && *acceso;
}

// A null server, a snapshot without "attivo" and an "attivo" that is not a boolean all count as
// not running.
bool server_in_funzione(ingressi::accensione::Stato* server) {
    if (!server) return false;
    auto s = server->istantanea(0);
    auto a = s.find("attivo");
    return a != s.end() && a->is_boolean() && a->get<bool>();
}

}  // namespace

// collega_postazione calls this twice, before and after the exchange with the main, so it must
// stay a pure check that changes nothing.
std::expected<void, CmdError> puo_collegarsi(Db& db, const postazioni::Modo& modo,
                                             ingressi::accensione::Stato* server) {
    if (std::holds_alternative<postazioni::Postazione>(modo))
        return std::unexpected(
            CmdError{"postazione/e-principale", "questo Bravon e' gia' collegato a un principale"});
    if (const auto* c = std::get_if<postazioni::ConfigIlleggibile>(&modo))
        return std::unexpected(CmdError{"postazione/config-illeggibile", c->motivo});
    // Reached in Locale alone, since the other two modes have returned; the local store is asked
    // for its switch only here.
    const bool acceso = postazioni_accese(db);
    const bool in_funzione = server_in_funzione(server);
    if (acceso || in_funzione)
        return std::unexpected(CmdError{
            "postazione/e-principale",
            "il tablet o le postazioni collegate sono accesi: questo Bravon e' un principale"});
    return {};
}

void passa_a_postazione(Db& db, postazioni::Cambio& cambio, ingressi::accensione::Stato* server,
                        std::shared_ptr<postazioni::cliente::Cliente> cliente) {
    // The store closes before the mode changes, so the mode never reads Postazione with the local
    // store still open. The caller's change lock keeps the data calls of the gate out between the
    // two steps.
    db.chiudi_per(MOTIVO_POSTAZIONE);
    cambio.imposta(postazioni::Postazione{std::move(cliente)});
    if (server) {
        server->ferma_sorveglianza();
        server->spegni();
    }
}

std::expected<StatoPostazione, CmdError> collega_postazione(
    Db& db, postazioni::ModoApp& modo, ingressi::accensione::Stato* server,
    const fs::path& data_dir, std::string_view codice, std::string_view nome, AppHandle& app,
    const postazioni::cliente::OpzioniAbbina& abbina, const postazioni::cliente::Opzioni& opzioni) {
    // Decoding needs no lock and no network, so a mistyped code is refused before the pairing flag
    // is taken.
    auto k = postazioni::codice::decodifica(codice);
    if (!k) return std::unexpected(k.error());
    // A second pairing is refused rather than queued. The flag covers the exchange below, which
    // runs without the change lock.
    auto flag = modo.abbinamento();
    if (!flag)
        return std::unexpected(CmdError{"postazione/abbinamento-in-corso",
                                        "un collegamento a un principale e' gia' in corso"});
    // First check, made before the main is contacted, so a computer that cannot become a secondary
    // sends it nothing.
    if (auto ok = puo_collegarsi(db, modo.adesso(), server); !ok)
        return std::unexpected(ok.error());
    auto config = postazioni::cliente::abbina(*k, nome, abbina);
    if (!config) return std::unexpected(config.error());

    // The exchange may have taken long, and meanwhile the mode, the switch or the entrance server
    // may have changed. The same check is repeated under the change lock, and its result is the
    // one that counts.
    auto cambio = modo.cambio();
    if (auto ok = puo_collegarsi(db, cambio.modo(), server); !ok)
        return std::unexpected(ok.error());
    // Saved before the store is closed and the mode set: if the write fails, this computer goes on
    // in Locale with its store open. It must also precede the client, which takes the
    // configuration by move.
    if (auto s = postazioni::config::salva(data_dir, *config); !s)
        return std::unexpected(
            CmdError{"db/io", "configurazione della postazione non salvata: " + s.error()});
    // The application handle already exists here, so the slot is filled before the client is made
    // and the listener can emit from the start. At start-up the slot may be filled later instead.
    auto slot = std::make_shared<AppSlot>();
    slot->set(&app);
    auto cliente = cliente_postazione(data_dir, std::move(*config), std::move(slot), opzioni);
    passa_a_postazione(db, cambio, server, std::move(cliente));
    return stato_con(db, cambio.modo());
}

std::expected<StatoPostazione, CmdError> scollega_postazione(Db& db, postazioni::ModoApp& modo,
                                                             const fs::path& data_dir) {
    // Taken before the mode is read, so the mode acted on below cannot be changed by another call
    // halfway through.
    auto cambio = modo.cambio();
    const postazioni::Modo m = modo.adesso();
    // Leaving when already local is a success that changes nothing and returns the current record.
    if (postazioni::locale(m)) return stato_con(db, m);
    std::expected<void, std::string> via;
    // An existing client does the deletion itself; with an unreadable configuration there is no
    // client, so the file is deleted directly.
    if (const auto* p = std::get_if<postazioni::Postazione>(&m))
        via = p->cliente->scollega();
    else
        via = postazioni::config::cancella(data_dir);
    if (!via)
        return std::unexpected(
            CmdError{"db/io", "configurazione della postazione non cancellata: " + via.error()});
    // The configuration is gone by now, so the mode follows at once, before the store is reopened.
    // An error returned below therefore finds the mode already Locale, as the next start would
    // read it.
    cambio.imposta(postazioni::Locale{});
    auto percorso = db.percorso();
    if (!percorso)
        return std::unexpected(
            CmdError{"db/unavailable", "percorso del database non determinabile"});
    if (auto a = db.apri_ora(*percorso); !a) return std::unexpected(a.error());
    return stato_con(db, postazioni::Locale{});
}

std::expected<StatoPostazione, CmdError> riprova_postazione(Db& db, postazioni::ModoApp& modo) {
    // A copy of the mode, which shares ownership of the client: a change of mode during the ping
    // cannot destroy the client in use.
    const postazioni::Modo m = modo.adesso();
    if (const auto* c = std::get_if<postazioni::ConfigIlleggibile>(&m))
        return std::unexpected(CmdError{"postazione/config-illeggibile", c->motivo});
    const auto* p = std::get_if<postazioni::Postazione>(&m);
    if (!p) return stato_con(db, m);
    if (auto r = p->cliente->ping(); !r) return std::unexpected(r.error());
    // The state is read after the ping, so the record includes what the ping has just found.
    return stato_da(p->cliente->principale(), p->cliente->stato());
}

void ricevuta_postazione(postazioni::ModoApp& modo, std::string_view ricevuta) {
    const postazioni::Modo m = modo.adesso();
    if (const auto* p = std::get_if<postazioni::Postazione>(&m)) p->cliente->ricevuta(ricevuta);
}

std::expected<bool, CmdError> dati_locali(Db& db) {
    return with_store(db, [](store::Store& s) -> std::expected<bool, CmdError> {
        // EXISTS stops at the first row found, so the cost does not grow with the tables. The
        // query gives one row: with no athletes and one member, 0 OR 1 is 1 and the answer is
        // true.
        auto st = s.conn().prepare(
            "SELECT EXISTS (SELECT 1 FROM athletes) OR EXISTS (SELECT 1 FROM members)");
        if (!st) return std::unexpected(cmd_error_from_store(st.error()));
        auto riga = st->step();
        if (!riga) return std::unexpected(cmd_error_from_store(riga.error()));
        if (!*riga) return false;
        auto v = st->get_int(0);
        if (!v) return std::unexpected(cmd_error_from_store(v.error()));
        return *v != 0;
    });
}

namespace {

// Guards macchina_prova, which a test may set on one thread while a pairing reads it on a pool
// thread.
std::mutex macchina_mutex;
std::optional<std::string> macchina_prova;

// The pairing's options: this computer's machine identity, unless a test set another.
postazioni::cliente::OpzioniAbbina opzioni_abbina() {
    postazioni::cliente::OpzioniAbbina o;
    std::lock_guard l(macchina_mutex);
    // The identity is copied into the function, which runs later without the mutex and must not
    // depend on macchina_prova still being set. With none set, the default of OpzioniAbbina stays.
    if (macchina_prova)
        o.macchina = [m = *macchina_prova] { return std::expected<std::string, std::string>(m); };
    return o;
}

}  // namespace

void macchina_di_prova(std::optional<std::string> macchina) {
    std::lock_guard l(macchina_mutex);
    macchina_prova = std::move(macchina);
}

// The commands run on the pool because they may block on the store, the disk or the network.
void aggiungi_postazione(Table& t) {
    using ingressi::accensione::Stato;
    t.add("postazione_dati_locali", Runs::pool,
          [](AppHandle& app) { return dati_locali(app.state().get<Db>()); });
    t.add("postazione_collega", Runs::pool, {"codice", "nome"},
          [](AppHandle& app, std::string codice,
             std::string nome) -> std::expected<StatoPostazione, CmdError> {
              auto dir = platform::data_dir();
              if (!dir) return std::unexpected(CmdError{"db/io", dir.error().text()});
              // The server is looked up with `find`, which gives a pointer, because it may not be
              // registered; the checks and the switch of mode accept null.
              auto r = collega_postazione(
                  app.state().get<Db>(), app.state().get<postazioni::ModoApp>(),
                  app.state().find<Stato>(), *dir, codice, nome, app, opzioni_abbina());
              if (r) emetti_stato_postazione(app, *r);
              return r;
          });
    t.add("postazione_scollega", Runs::pool,
          [](AppHandle& app) -> std::expected<StatoPostazione, CmdError> {
              auto dir = platform::data_dir();
              if (!dir) return std::unexpected(CmdError{"db/io", dir.error().text()});
              auto& modo = app.state().get<postazioni::ModoApp>();
              // Read before leaving, because after a success the mode is Locale whatever it was
              // before.
              const bool era = modo.in_postazione();
              auto r = scollega_postazione(app.state().get<Db>(), modo, *dir);
              // Becoming a secondary stopped the entrance server, so ingressi_all_avvio is called
              // once the mode is Locale and the store is open again. A failed departure does
              // neither step.
              if (r && era) {
                  emetti_stato_postazione(app, *r);
                  ingressi_all_avvio(app);
              }
              return r;
          });
    t.add("postazione_riprova", Runs::pool,
          [](AppHandle& app) -> std::expected<StatoPostazione, CmdError> {
              return riprova_postazione(app.state().get<Db>(),
                                        app.state().get<postazioni::ModoApp>());
          });
    t.add("postazione_ricevuta", Runs::pool, {"ricevuta"},
          [](AppHandle& app, std::string ricevuta) -> std::expected<void, CmdError> {
              ricevuta_postazione(app.state().get<postazioni::ModoApp>(), ricevuta);
              return {};
          });
}

AvvioDati avvio_dati(const std::expected<fs::path, platform::PlatformError>& data_dir,
                     const std::expected<fs::path, platform::PlatformError>& db_path,
                     std::shared_ptr<AppSlot> slot, bool apertura_dopo) {
    // The database stopping (another program changed its files) is told to the page.
    if (db_path) ascolta_fermi(slot, *db_path);
    // The mode is settled before the database slot, since apri_db needs to know whether this
    // computer is local. Without a data directory no configuration can be looked for, and the mode
    // is Locale.
    postazioni::Modo modo =
        data_dir
            ? modo_all_avvio(*data_dir, std::move(slot),
                             [](const auto& dir, auto config, auto slot) {
                                 // A lambda is needed because CreaCliente passes three arguments
                                 // and a default argument, here the client's options, is not
                                 // applied through std::function.
                                 return cliente_postazione(dir, std::move(config), std::move(slot));
                             })
            : postazioni::Modo(postazioni::Locale{});
    // Must come before the return below, which moves `modo` away.
    auto db = std::make_shared<Db>(apri_db(!postazioni::locale(modo), db_path, apertura_dopo));
    return {std::move(modo), std::move(db)};
}

}  // namespace commands
