#include "commands/backup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <variant>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "commands/db.hpp"
#include "commands/porta.hpp"
#include "crm/backup.hpp"
#include "crm/backup_file.hpp"
#include "crm/migrations.hpp"
#include "crm/opening_judge.hpp"
#include "crm/query.hpp"
#include "postazioni/modo.hpp"
#include "store/checkpoint.hpp"
#include "store/entry_figures.hpp"
#include "store/open.hpp"
#include "store/schema.hpp"
#include "util/crypto.hpp"
#include "util/gzip.hpp"
#include "util/json_depth.hpp"
#include "util/json_flusso.hpp"
#include "util/json_pagina.hpp"

namespace commands {

namespace backup_detail {

namespace file = crm::backup_file;
using Esito = std::expected<Json, CmdError>;

constexpr std::size_t kParte = std::size_t{8} << 20;
// The values an export names that a restore of its file would refuse (the answer counts them all):
// as many as the opening of a database names of its own (the page lists every one it gets).
constexpr std::int64_t kRifiutatiNominati = static_cast<std::int64_t>(crm::stored::MAX_NAMED);

CmdError sconosciuto() {
    return CmdError{"backup/file-sconosciuto",
                    "file del backup non trovato: chiuso, sostituito da altri o mai aperto"};
}

CmdError oltre() {
    return CmdError{"backup/troppo-grande", "il file del backup supera la misura data"};
}

CmdError non_base64(std::string_view argomento) {
    return CmdError{"backup/argomento", fmt::format("«{}» non e' base64", argomento)};
}

// The stores `backup_esporta` reads itself, on the export's snapshot: each store of `nomi`, in
// that order, except those the page gives in `dati` (the JSON text of their records).
struct DaiNegozi {
    std::vector<std::string> nomi;
    std::map<std::string, std::string, std::less<>> dati;
};
using Stores = std::variant<std::string, DaiNegozi>;

CmdError stores_non_validi(std::string_view perche) {
    return CmdError{"backup/argomento", fmt::format("«stores»: {}", perche)};
}

std::expected<DaiNegozi, CmdError> dai_negozi(const Json& stores) {
    DaiNegozi out;
    const Json& nomi = stores["negozi"];
    if (!nomi.is_array() || nomi.empty())
        return std::unexpected(stores_non_validi("«negozi» non e' un elenco di nomi"));
    for (const auto& n : nomi) {
        if (!n.is_string())
            return std::unexpected(stores_non_validi("«negozi» non e' un elenco di nomi"));
        const auto& nome = n.get_ref<const std::string&>();
        if (std::ranges::find(out.nomi, nome) != out.nomi.end())
            return std::unexpected(stores_non_validi("un nome ripetuto in «negozi»"));
        out.nomi.push_back(nome);
    }
    if (stores.contains("dati")) {
        const Json& dati = stores["dati"];
        if (!dati.is_object())
            return std::unexpected(stores_non_validi("«dati» non e' un oggetto"));
        for (const auto& [nome, testo] : dati.items()) {
            if (!testo.is_string() || std::ranges::find(out.nomi, nome) == out.nomi.end())
                return std::unexpected(stores_non_validi(
                    "«dati» nomina un negozio fuori da «negozi» o non da' un testo"));
            out.dati.emplace(nome, testo.get<std::string>());
        }
    }
    return out;
}

// The stores' text of `backup_esporta`: the argument's text; or {"deposito": name}, a deposit the
// page sent at the deposits' address holding the text gzip'd (the deposit is dropped once taken);
// or {"negozi": [...], "dati": {...}}, read by the core.
std::expected<Stores, CmdError> testo_stores(AppHandle& app, const Json& stores) {
    if (stores.is_string()) return stores.get<std::string>();
    if (stores.is_object() && stores.contains("negozi")) return dai_negozi(stores);
    const Json* nome =
        stores.is_object() && stores.contains("deposito") ? &stores["deposito"] : nullptr;
    if (nome == nullptr || !nome->is_string())
        return std::unexpected(
            CmdError{"backup/argomento", "«stores» non e' un testo ne' {\"deposito\": nome}"});
    auto& dep = depositi(app);
    auto aperto = dep.leggi(nome->get<std::string>());
    dep.chiudi(nome->get<std::string>());
    if (!aperto) return std::unexpected(sconosciuto());
    FonteDeposito fonte(std::move(aperto->fd), aperto->dimensione);
    util::gzip::Gonfiatore g(file::tetto_testo(fonte.dimensione()));
    std::string testo;
    for (;;) {
        auto pezzo = fonte.prossimi();
        if (!pezzo) return std::unexpected(sconosciuto());
        if (pezzo->empty()) break;
        g.dai(*pezzo);
        for (;;) {
            auto out = g.prendi();
            if (!out)
                return std::unexpected(
                    CmdError{"backup/argomento", "«stores»: il deposito non e' un gzip valido"});
            if (out->empty()) break;
            testo.append(reinterpret_cast<const char*>(out->data()), out->size());
        }
    }
    if (!g.chiudi())
        return std::unexpected(
            CmdError{"backup/argomento", "«stores»: il deposito non e' un gzip valido"});
    return testo;
}

// The bytes of a base64 argument.
std::expected<std::string, CmdError> bytes_di(std::string_view testo, std::string_view argomento) {
    auto b = util::base64_decode(testo);
    if (!b) return std::unexpected(non_base64(argomento));
    return std::string(b->begin(), b->end());
}

// The manifest's text with its "counts" (and "athleteCount", the athletes' count) filled from the
// records the export will write: each store's rows on the export's snapshot, or the records the
// page gives.
std::expected<std::string, CmdError> manifesto(const store::Store& s, const DaiNegozi& d,
                                               std::string_view manifest, std::size_t& record) {
    Json conti = Json::object();
    record = 0;
    for (const auto& nome : d.nomi) {
        std::size_t n = 0;
        if (auto it = d.dati.find(nome); it != d.dati.end()) {
            auto righe = nlohmann::json::parse(it->second, nullptr, false);
            if (righe.is_discarded() || !righe.is_array())
                return std::unexpected(
                    stores_non_validi(fmt::format("\u00ab{}\u00bb non e' un elenco JSON", nome)));
            n = righe.size();
        } else {
            const auto* def = store::schema::store_def(nome);
            if (!def)
                return std::unexpected(
                    cmd_error_from_store(store::StoreError::unknown_store(nome)));
            auto c = s.conn().scalar(fmt::format("SELECT count(*) FROM \"{}\"", def->name), {});
            if (!c) return std::unexpected(cmd_error_from_store(c.error()));
            if (*c)
                if (const auto* v = std::get_if<std::int64_t>(&**c))
                    n = static_cast<std::size_t>(*v);
            record += n;
        }
        conti[nome] = n;
    }
    auto m = Json::parse(manifest, nullptr, false);
    if (m.is_discarded() || !m.is_object() || !util::json_depth::within(m))
        return std::unexpected(
            CmdError{"backup/argomento", "\u00abmanifest\u00bb non e' un oggetto JSON"});
    if (m.contains("counts")) m["counts"] = conti;
    if (m.contains("athleteCount"))
        m["athleteCount"] = conti.contains("athletes") ? conti["athletes"] : Json(0);
    return util::json_pagina::testo(m);
}

// Writes the stores object as the page would write the records it read (the page's JSON.stringify
// of each store's records), record by record as they are read from `s`.
// Whether a stored document's text is already as the page writes it: then it goes into the file as
// it is, never parsed (a document the store wrote is, unless names that are array indices come
// after others or a number is written otherwise).
bool come_la_pagina(std::string_view testo) {
    struct Niente final : util::json_flusso::Ascoltatore {
    } niente;
    util::json_flusso::Lettore l(niente);
    return l.dai(testo) && l.fine() && l.difformi() == 0 && l.surrogati() == 0;
}

file::ScriviNegozi scrivi_negozi(const store::Store& s, const DaiNegozi& d) {
    return [&s, &d](const file::Uscita& uscita,
                    const file::Avanzamento& scritti) -> crm::Result<void> {
        constexpr std::size_t PEZZO = std::size_t{1} << 20;
        std::string out = "{";
        std::size_t n = 0;
        auto manda = [&] {
            uscita(out);
            out.clear();
            if (scritti) scritti(n);
        };
        bool primo_negozio = true;
        for (const auto& nome : d.nomi) {
            if (!primo_negozio) out += ',';
            primo_negozio = false;
            util::json_flusso::scrivi_stringa(out, nome);
            out += ':';
            if (auto it = d.dati.find(nome); it != d.dati.end()) {
                out += it->second;
                continue;
            }
            const auto* def = store::schema::store_def(nome);
            if (!def) return std::unexpected(crm::CrmError(store::StoreError::unknown_store(nome)));
            auto st = crm::query::lift(s.conn().prepare(fmt::format(
                "SELECT doc FROM \"{}\" ORDER BY \"{}\"", def->name, def->key_column())));
            if (!st) return std::unexpected(std::move(st.error()));
            out += '[';
            for (bool primo = true;; primo = false) {
                auto riga = crm::query::lift(st->step());
                if (!riga) return std::unexpected(std::move(riga.error()));
                if (!*riga) break;
                if (!primo) out += ',';
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st->handle(), 0));
                const std::string_view testo(
                    p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st->handle(), 0)));
                ++n;
                if (come_la_pagina(testo)) {
                    manda();
                    for (std::size_t at = 0; at < testo.size(); at += PEZZO)
                        uscita(testo.substr(at, PEZZO));
                } else {
                    auto doc = nlohmann::json::parse(testo, nullptr, false);
                    if (doc.is_discarded() || !util::json_depth::within(doc))
                        return std::unexpected(crm::CrmError(store::StoreError::corrupt(
                            fmt::format("documento illeggibile in {}", nome))));
                    util::json_pagina::scrivi(out, doc);
                }
                if (out.size() >= PEZZO) manda();
            }
            out += ']';
        }
        out += '}';
        manda();
        return {};
    };
}

// Runs `work` in the local mode only, as the data calls do: the change lock of the mode held shared
// (a change of mode waits for the backup, data calls run beside it), a secondary workstation
// refused as for the gym's export and import.
template <class F>
Esito solo_locale(AppHandle& app, F&& work) {
    auto& modo = app.state().get<postazioni::ModoApp>();
    postazioni::Modo adesso = modo.adesso();
    if (std::holds_alternative<postazioni::Postazione>(adesso))
        return std::unexpected(solo_principale());
    if (auto* c = std::get_if<postazioni::ConfigIlleggibile>(&adesso))
        return std::unexpected(config_illeggibile(c->motivo));
    auto uso = modo.uso();
    if (!postazioni::locale(modo.adesso())) return std::unexpected(modo_cambiato());
    return work();
}

Json lettura_json(const file::Lettura& l) {
    Json out = Json::object();
    switch (l.esito) {
        case file::Lettura::Esito::letto:
            out["esito"] = "letto";
            break;
        case file::Lettura::Esito::errore:
            out["esito"] = "errore";
            out["codice"] = l.codice;
            break;
        case file::Lettura::Esito::altrove:
            out["esito"] = "altrove";
            break;
    }
    if (l.versione) out["versione"] = *l.versione;
    if (l.exported_at) out["exportedAt"] = *l.exported_at;
    if (l.manifest) out["manifest"] = *l.manifest;
    out["gym"] = l.gym;
    out["soci"] = l.soci;
    out["counts"] = Json::object();
    for (const auto& [tabella, n] : l.righe) out["counts"][tabella] = n;
    out["negozi"] = Json::object();
    for (const auto& [negozio, n] : l.negozi) out["negozi"][negozio] = n;
    return out;
}

// The keys a reading derived, for the restore of the same file that follows it.
file::Chiavi& chiavi() {
    static file::Chiavi c;
    return c;
}

// A print of a passphrase, to tell whether a restore is given the one its file was read with (the
// passphrase itself is never kept): its HMAC under a key of the process.
std::string impronta(std::span<const std::uint8_t> frase) {
    static const util::Bytes chiave = util::random_bytes(32).value_or(util::Bytes(32, 0x5a));
    auto d = util::hmac_sha256(chiave, frase);
    return std::string(d.begin(), d.end());
}

// Tells the page how far a backup command has come: "backup-avanzamento" {fase, fatto, totale}, the
// first time at once, then at most every 100 ms when the work moves and every half second when it
// does not (a long statement still going), and at the end.
class Avvisi {
  public:
    Avvisi(AppHandle& app, std::string_view fase, std::size_t totale)
        : app_(app), fase_(fase), totale_(totale) {}
    void operator()(std::size_t fatto) { (*this)(Lavoro{fatto, totale_}); }
    void operator()(Lavoro l) {
        const auto ora = std::chrono::steady_clock::now();
        const bool mosso = l.fatto != fatto_ || l.totale != totale_;
        if (inviato_ && ora - ultimo_ < (mosso ? std::chrono::milliseconds(100)
                                               : std::chrono::milliseconds(500)))
            return;
        totale_ = l.totale;
        invia(std::min(l.fatto, totale_));
        ultimo_ = ora;
    }
    void fine() { invia(totale_); }
    file::Avanzamento funzione() {
        return [this](std::size_t fatto) { (*this)(fatto); };
    }

  private:
    void invia(std::size_t fatto) {
        inviato_ = true;
        fatto_ = fatto;
        try {
            app_.emit(EVENTO_AVANZAMENTO,
                      Json{{"fase", fase_}, {"fatto", fatto}, {"totale", totale_}});
        } catch (...) {
        }
    }
    AppHandle& app_;
    std::string fase_;
    std::size_t totale_;
    std::size_t fatto_ = 0;
    bool inviato_ = false;
    std::chrono::steady_clock::time_point ultimo_;
};

// The rows the export writes: of the settings and of every exported table.
std::expected<std::size_t, CmdError> righe_da_esportare(const store::sql::Connection& conn) {
    std::size_t n = 0;
    std::vector<std::string> tabelle{"crm_settings"};
    for (const auto& t : crm::backup::export_tables()) tabelle.emplace_back(t.name);
    for (const auto& t : tabelle) {
        auto c = conn.scalar(fmt::format("SELECT count(*) FROM {}", t), {});
        if (!c) return std::unexpected(cmd_error_from_store(c.error()));
        if (*c)
            if (const auto* v = std::get_if<std::int64_t>(&**c)) n += static_cast<std::size_t>(*v);
    }
    return n;
}

// The gym's tables, whose rows a restore replaces, in the order the import fills them.
std::vector<std::string> tabelle_gym() {
    std::vector<std::string> out{"crm_settings"};
    for (const auto& t : crm::backup::export_tables()) out.emplace_back(t.name);
    out.emplace_back("crm_station_requests");
    return out;
}

// The tables a restore replaces: the gym's (when the file has gym data) and the page's stores.
std::vector<std::string> tabelle_sostituite(bool gym) {
    std::vector<std::string> out;
    if (gym) out = tabelle_gym();
    for (const auto& d : store::schema::stores()) out.emplace_back(d.name);
    return out;
}

// The indexes of `tabelle` that no row can break (not unique): their names, the statements that
// make them again and their tables.
struct Indice {
    std::string nome, sql, tabella;
};
std::expected<std::vector<Indice>, store::StoreError> indici_liberi(
    const store::sql::Connection& conn, const std::vector<std::string>& tabelle) {
    std::vector<Indice> out;
    for (const std::string& tabella : tabelle) {
        auto st = conn.prepare(
            "SELECT il.name, m.sql FROM main.pragma_index_list(?1) AS il JOIN main.sqlite_schema "
            "AS m ON m.type = 'index' AND m.name = il.name "
            "WHERE il.\"unique\" = 0 AND il.origin = 'c' AND m.sql IS NOT NULL ORDER BY il.name");
        if (!st) return std::unexpected(st.error());
        const store::sql::Value nome_tabella(tabella);
        if (auto b = st->bind_all({&nome_tabella, 1}); !b) return std::unexpected(b.error());
        for (;;) {
            auto riga = st->step();
            if (!riga) return std::unexpected(riga.error());
            if (!*riga) break;
            auto nome = st->get_text(0);
            auto sql = st->get_text(1);
            if (!nome) return std::unexpected(nome.error());
            if (!sql) return std::unexpected(sql.error());
            out.push_back({std::move(*nome), std::move(*sql), tabella});
        }
    }
    return out;
}

// A name quoted as SQL does.
std::string citato(std::string_view nome) {
    std::string out = "\"";
    for (char c : nome) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The columns of a table of the program's database, joined for a statement.
std::expected<std::string, store::StoreError> colonne(const store::sql::Connection& conn,
                                                      std::string_view tabella) {
    auto st = conn.prepare("SELECT name FROM main.pragma_table_info(?1) ORDER BY cid");
    if (!st) return std::unexpected(st.error());
    const store::sql::Value t{std::string(tabella)};
    if (auto b = st->bind_all({&t, 1}); !b) return std::unexpected(b.error());
    std::string out;
    for (;;) {
        auto riga = st->step();
        if (!riga) return std::unexpected(riga.error());
        if (!*riga) break;
        auto nome = st->get_text(0);
        if (!nome) return std::unexpected(nome.error());
        if (!out.empty()) out += ", ";
        out += citato(*nome);
    }
    return out;
}

std::int64_t intero(const store::sql::Result<std::optional<store::sql::Value>>& v) {
    if (!v || !*v) return 0;
    const auto* i = std::get_if<std::int64_t>(&**v);
    return i ? *i : 0;
}

// A long statement's progress: SQLite calls back every few thousand steps of its program.
class Passi {
  public:
    Passi(const store::sql::Connection& conn, std::function<void(std::uint64_t)> f)
        : conn_(conn), f_(std::move(f)) {
        sqlite3_progress_handler(conn_.handle(), PASSI, &Passi::chiamata, this);
    }
    ~Passi() { sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr); }
    Passi(const Passi&) = delete;
    Passi& operator=(const Passi&) = delete;
    // The count starts again (a new statement).
    void azzera() { n_ = 0; }
    static constexpr int PASSI = 20000;

  private:
    static int chiamata(void* p) {
        auto* self = static_cast<Passi*>(p);
        ++self->n_;
        try {
            self->f_(self->n_ * PASSI);
        } catch (...) {
        }
        return 0;
    }
    const store::sql::Connection& conn_;
    std::function<void(std::uint64_t)> f_;
    std::uint64_t n_ = 0;
};

// SQLite's steps to index one row, about (9 to 10 for the entries' indexes): an index being made
// is taken to be this far along.
constexpr std::uint64_t PASSI_PER_RIGA = 10;

CmdError errore_preparazione(const store::StoreError& e) {
    // A full disk says so.
    if (e.message().find(sqlite3_errstr(SQLITE_FULL)) != std::string::npos)
        return spazio_esaurito("preparare il ripristino");
    return cmd_error_from_store(e);
}

}  // namespace backup_detail

// ---- Restore ------------------------------------------------------------------------------------

std::expected<store::sql::Connection, CmdError> connessione_ripristino(
    const std::filesystem::path& percorso) {
    auto conn = store::sql::Connection::open(percorso.string(), false);
    if (!conn) return std::unexpected(cmd_error_from_store(conn.error()));
    // Indexes are made by sorting their rows: up to four threads sort beside each other.
    if (auto r = conn->exec(fmt::format("PRAGMA foreign_keys=OFF; PRAGMA busy_timeout={}; "
                                        "PRAGMA cache_size={}; PRAGMA threads=4;",
                                        store::BUSY_TIMEOUT_MS, store::CACHE_SIZE_KIB));
        !r)
        return std::unexpected(cmd_error_from_store(r.error()));
    return std::move(*conn);
}

std::expected<crm::backup_file::Ripristino, CmdError> prepara(
    const std::filesystem::path& percorso, crm::backup_file::Fonte& file,
    std::span<const std::uint8_t> frase, const crm::backup_file::Opzioni& opzioni,
    const std::filesystem::path* principale, const std::function<void()>& creato) {
    using backup_detail::errore_preparazione;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove(percorso, ec);
    {
        // Made by the program alone, readable by its user alone.
        const int fd =
            ::open(percorso.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const int perche = errno;
            return std::unexpected(
                perche == ENOSPC || perche == EDQUOT
                    ? spazio_esaurito("preparare il ripristino")
                    : cartella_non_scrivibile(
                          fmt::format("ripristino non preparato nella cartella {}: {}",
                                      percorso.parent_path().string(), causa_di(perche)),
                          percorso.parent_path(), perche));
        }
        ::close(fd);
    }
    if (creato) creato();
    auto conn = store::sql::Connection::open(percorso.string(), false);
    if (!conn) return std::unexpected(errore_preparazione(conn.error()));
    auto s = store::Store::prepare(
        std::move(*conn),
        {.migrate = [](const store::sql::Connection& c) { return crm::migrations::migrate(c); }});
    if (!s) return std::unexpected(errore_preparazione(s.error()));
    const auto& c = s->conn();
    // A scratch file: nothing of it must survive a crash.
    if (auto r = c.exec(fmt::format("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
                                    "PRAGMA foreign_keys=OFF; PRAGMA cache_size={};",
                                    store::CACHE_SIZE_KIB));
        !r)
        return std::unexpected(errore_preparazione(r.error()));
    // Nothing reads the prepared rows by an index that no row can break: those indexes go, the
    // rows go in as into tables without them.
    {
        auto indici = backup_detail::indici_liberi(c, backup_detail::tabelle_sostituite(true));
        if (!indici) return std::unexpected(errore_preparazione(indici.error()));
        for (const auto& i : *indici)
            if (auto d = c.exec("DROP INDEX main." + backup_detail::citato(i.nome)); !d)
                return std::unexpected(errore_preparazione(d.error()));
    }
    if (principale) {
        auto p = store::sql::Connection::open_read_only(principale->string());
        if (!p) return std::unexpected(cmd_error_from_store(p.error()));
        sqlite3_busy_timeout(p->handle(), store::BUSY_TIMEOUT_MS);
        auto st = p->prepare("SELECT name, seq FROM sqlite_sequence");
        if (!st) return std::unexpected(cmd_error_from_store(st.error()));
        for (;;) {
            auto riga = st->step();
            if (!riga) return std::unexpected(cmd_error_from_store(riga.error()));
            if (!*riga) break;
            auto nome = st->get_text(0);
            if (!nome) return std::unexpected(cmd_error_from_store(nome.error()));
            if (auto r = c.run("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)",
                               {store::sql::Value(std::move(*nome)), st->get_value(1)});
                !r)
                return std::unexpected(errore_preparazione(r.error()));
        }
    }
    crm::backup_file::Opzioni o = opzioni;
    o.negozi = true;
    auto r = crm::backup_file::ripristina(c, file, frase, o);
    if (r.importazione && !*r.importazione) {
        const auto& e = r.importazione->error();
        if (e.message.find(sqlite3_errstr(SQLITE_FULL)) != std::string::npos)
            return std::unexpected(spazio_esaurito("preparare il ripristino"));
    }
    return r;
}

struct Sostituzione::Stato {
    const store::sql::Connection* conn = nullptr;
    bool gym = false;
    std::vector<std::string> tabelle;
    std::map<std::string, std::size_t> vecchie, nuove;
    std::vector<backup_detail::Indice> indici;
    std::size_t totale = 0, commit = 0;
    bool attaccato = false;
};

namespace {

// The rows a table gives and takes: all of them, the schema's version aside.
std::string quali(const std::string& t) {
    return t == "crm_settings" ? std::string(" AND key <> 'schema_version'") : std::string();
}

// The work done of the whole, told at least every half second while a step that cannot count
// its rows runs (an index dropped or sorted, the commit): within the step's share, a quarter of
// what is left of it each time, so the figure moves and never reaches the step's end before it is
// done.
class Resoconto {
  public:
    Resoconto(std::size_t totale, const std::function<void(Lavoro)>& avanzamento)
        : avanzamento_(avanzamento) {
        lavoro_.totale = totale;
        ultimo_ = std::chrono::steady_clock::now();
        if (!avanzamento_) return;
        avanzamento_(lavoro_);
        guardia_ = std::thread([this] { guarda(); });
    }
    ~Resoconto() {
        {
            std::lock_guard l(m_);
            finito_ = true;
        }
        cv_.notify_all();
        if (guardia_.joinable()) guardia_.join();
    }
    // A step of `quota` work begins.
    void passo(std::size_t quota) {
        std::lock_guard l(m_);
        inizio_ = lavoro_.fatto;
        fine_ = inizio_ + quota;
    }
    // `n` work done in the step.
    void fatti(std::size_t n) {
        std::lock_guard l(m_);
        lavoro_.fatto = std::max(lavoro_.fatto, std::min(inizio_ + n, fine_));
        dillo();
    }
    // The step is done.
    void chiudi() {
        std::lock_guard l(m_);
        lavoro_.fatto = fine_;
        dillo();
    }
    std::size_t fatto() {
        std::lock_guard l(m_);
        return lavoro_.fatto - inizio_;
    }

  private:
    void dillo() {
        ultimo_ = std::chrono::steady_clock::now();
        if (avanzamento_) avanzamento_(lavoro_);
    }
    void guarda() {
        std::unique_lock l(m_);
        while (!cv_.wait_for(l, std::chrono::milliseconds(200), [&] { return finito_; })) {
            if (std::chrono::steady_clock::now() - ultimo_ < std::chrono::milliseconds(300))
                continue;
            if (fine_ > lavoro_.fatto + 1)
                lavoro_.fatto += std::max<std::size_t>(1, (fine_ - 1 - lavoro_.fatto) / 4);
            try {
                dillo();
            } catch (...) {
            }
        }
    }
    const std::function<void(Lavoro)>& avanzamento_;
    std::mutex m_;
    std::condition_variable cv_;
    Lavoro lavoro_;
    std::size_t inizio_ = 0, fine_ = 0;
    bool finito_ = false;
    std::chrono::steady_clock::time_point ultimo_;
    std::thread guardia_;
};

}  // namespace

Sostituzione::Sostituzione() : s_(std::make_unique<Stato>()) {}
Sostituzione::Sostituzione(Sostituzione&&) noexcept = default;
Sostituzione::~Sostituzione() {
    if (s_ && s_->attaccato) {
        if (s_->conn->in_transaction()) (void)s_->conn->exec("ROLLBACK");
        (void)s_->conn->exec("DETACH DATABASE preparato");
    }
}

std::expected<Sostituzione, CmdError> Sostituzione::apri(const store::sql::Connection& conn,
                                                         const std::filesystem::path& preparato,
                                                         bool gym) {
    using namespace backup_detail;
    auto da_store = [](const store::StoreError& e) {
        return std::unexpected(cmd_error_from_store(e));
    };
    Sostituzione out;
    Stato& s = *out.s_;
    s.conn = &conn;
    s.gym = gym;
    if (auto a =
            conn.run("ATTACH DATABASE ?1 AS preparato", {store::sql::text(preparato.string())});
        !a)
        return da_store(a.error());
    s.attaccato = true;
    s.tabelle = tabelle_sostituite(gym);
    // The rows of each table, by its largest rowid (a count would read the whole table; ids are
    // given in order, so it is close, and the work told stays within each step).
    for (const auto& t : s.tabelle) {
        for (auto [db, n] : {std::pair{"main", &s.vecchie}, std::pair{"preparato", &s.nuove}}) {
            auto c = conn.scalar(fmt::format("SELECT max(rowid) FROM {}.{}", db, citato(t)), {});
            if (!c) return da_store(c.error());
            (*n)[t] = static_cast<std::size_t>(std::max<std::int64_t>(0, intero(c)));
        }
    }
    auto indici = indici_liberi(conn, s.tabelle);
    if (!indici) return da_store(indici.error());
    s.indici = std::move(*indici);
    // The work: every row deleted and copied; each index dropped (an eighth of its table's old
    // rows) and made again (its table's new rows); the figures of every entry copied; the commit,
    // a twenty-fifth of the whole.
    for (const auto& t : s.tabelle) s.totale += s.vecchie[t] + s.nuove[t];
    for (const auto& i : s.indici) s.totale += s.vecchie[i.tabella] / 8 + 1 + s.nuove[i.tabella];
    s.totale += s.nuove["entries"];
    s.commit = s.totale / 25 + 1;
    s.totale += s.commit;
    return out;
}

std::expected<void, CmdError> Sostituzione::esegui(const std::function<void(Lavoro)>& avanzamento) {
    using namespace backup_detail;
    Stato& s = *s_;
    const auto& conn = *s.conn;
    auto da_store = [](const store::StoreError& e) {
        return std::unexpected(cmd_error_from_store(e));
    };
    Resoconto r(s.totale, avanzamento);
    std::uint64_t passi_riga = 0;  // a statement's rows are told by its steps: SQLite's per row
    Passi passi(conn, [&](std::uint64_t n) {
        if (passi_riga != 0) r.fatti(n / passi_riga);
    });
    if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return da_store(b.error());
    for (const auto& i : s.indici) {
        r.passo(s.vecchie[i.tabella] / 8 + 1);
        if (auto d = conn.exec("DROP INDEX main." + citato(i.nome)); !d) return da_store(d.error());
        r.chiudi();
    }
    // The old rows go in pieces (a table emptied at once tells nothing while it frees its pages),
    // the gym's in the reverse order of their references, then the stores'.
    constexpr std::int64_t PEZZO = 5000;
    std::vector<std::string> da_vuotare(s.tabelle.rbegin(), s.tabelle.rend());
    std::stable_partition(da_vuotare.begin(), da_vuotare.end(), [](const std::string& t) {
        return store::schema::store_def(t) == nullptr;
    });
    for (const auto& t : da_vuotare) {
        r.passo(s.vecchie[t]);
        auto via = conn.prepare(fmt::format(
            "DELETE FROM main.{0} WHERE rowid IN (SELECT rowid FROM main.{0} WHERE true{1} "
            "ORDER BY rowid LIMIT {2})",
            citato(t), quali(t), PEZZO));
        if (!via) return da_store(via.error());
        std::size_t fatti = 0;
        for (;;) {
            if (auto x = via->run(); !x) return da_store(x.error());
            (void)via->reset();
            const auto n = static_cast<std::size_t>(sqlite3_changes(conn.handle()));
            if (n == 0) break;
            r.fatti(fatti += n);
        }
        r.chiudi();
    }
    // Each table copied in pieces of rows, in the order of their rowids.
    for (const auto& t : s.tabelle) {
        r.passo(s.nuove[t]);
        if (s.nuove[t] == 0) continue;
        auto cols = colonne(conn, t);
        if (!cols) return da_store(cols.error());
        auto copia = conn.prepare(fmt::format(
            "INSERT INTO main.{0} ({1}) SELECT {1} FROM preparato.{0} WHERE rowid > ?1{2} "
            "ORDER BY rowid LIMIT ?2",
            citato(t), *cols, quali(t)));
        if (!copia) return da_store(copia.error());
        auto fino = conn.prepare(fmt::format(
            "SELECT max(r), count(*) FROM (SELECT rowid AS r FROM preparato.{} WHERE rowid > ?1{} "
            "ORDER BY rowid LIMIT ?2)",
            citato(t), quali(t)));
        if (!fino) return da_store(fino.error());
        std::int64_t dopo = std::numeric_limits<std::int64_t>::min();
        std::size_t fatti = 0;
        for (;;) {
            const store::sql::Value params[] = {store::sql::Value(dopo), store::sql::Value(PEZZO)};
            if (auto b = fino->bind_all(params); !b) return da_store(b.error());
            auto riga = fino->step();
            if (!riga) return da_store(riga.error());
            const auto ultimo = fino->get_value(0);
            const auto quanti = fino->get_value(1);
            (void)fino->reset();
            const auto* u = std::get_if<std::int64_t>(&ultimo);
            if (u == nullptr) break;
            if (auto b = copia->bind_all(params); !b) return da_store(b.error());
            if (auto x = copia->run(); !x) return da_store(x.error());
            (void)copia->reset();
            dopo = *u;
            r.fatti(fatti += static_cast<std::size_t>(std::get<std::int64_t>(quanti)));
        }
        r.chiudi();
    }
    for (const auto& i : s.indici) {
        r.passo(s.nuove[i.tabella]);
        passi.azzera();
        passi_riga = PASSI_PER_RIGA;
        if (auto c = conn.exec(i.sql); !c) return da_store(c.error());
        passi_riga = 0;
        r.chiudi();
    }
    // The copied entries' figures kept beside them (store/entry_figures.hpp): the copy's inserts
    // dropped any kept before, and the athlete pages read them at once.
    r.passo(s.nuove["entries"]);
    const double entries = static_cast<double>(s.nuove["entries"]);
    if (auto k = store::entry_figures::fill(
            conn,
            [&](double f, std::string_view) { r.fatti(static_cast<std::size_t>(f * entries)); });
        !k)
        return da_store(k.error());
    r.chiudi();
    r.passo(s.commit);
    if (auto k = conn.exec("COMMIT"); !k) return da_store(k.error());
    r.chiudi();
    return {};
}

std::expected<void, CmdError> sostituisci(const store::sql::Connection& conn,
                                          const std::filesystem::path& preparato, bool gym,
                                          const std::function<void(Lavoro)>& avanzamento) {
    auto s = Sostituzione::apri(conn, preparato, gym);
    if (!s) return std::unexpected(std::move(s.error()));
    return s->esegui(avanzamento);
}

// ---- TaglioLog ----------------------------------------------------------------------------------

TaglioLog::TaglioLog(std::shared_ptr<Db> db) : slot_(std::move(db)) {}

TaglioLog::~TaglioLog() {
    {
        std::lock_guard l(m_);
        fine_ = true;
    }
    cv_.notify_all();
    if (filo_.joinable()) filo_.join();
}

void TaglioLog::richiedi(std::filesystem::path db) {
    std::lock_guard l(m_);
    if (!rinvio_ || db != db_) rinvio_.emplace(db);
    db_ = std::move(db);
    ++richieste_;
    if (!filo_.joinable()) filo_ = std::thread([this] { lavora(); });
    cv_.notify_all();
}

bool TaglioLog::in_corso() const {
    std::lock_guard l(m_);
    return fatte_ != richieste_;
}

void TaglioLog::lavora() {
    std::optional<store::sql::Connection> conn;
    std::filesystem::path aperto;
    std::unique_lock l(m_);
    while (!fine_) {
        if (fatte_ == richieste_) {
            conn.reset();  // nothing to do: no connection kept
            cv_.wait(l, [&] { return fine_ || fatte_ != richieste_; });
            continue;
        }
        const std::uint64_t richiesta = richieste_;
        const std::filesystem::path db = db_;
        l.unlock();
        if (!conn || aperto != db) {
            conn.reset();
            // Its first read finds the log (a connection that has read nothing knows none).
            if (auto c = store::open_file(db); c && c->scalar("PRAGMA main.journal_mode", {}))
                conn.emplace(std::move(*c));
            aperto = db;
        }
        bool tagliato = false;
        if (conn && store::checkpoint(*conn, store::Svuota::passivo).tutto_nel_file() &&
            store::su_disco(*conn)) {
            // The readers of before are gone, what they kept in the log is on the disk: the cut in
            // the writer's turn, waiting for no one.
            auto turno = slot_ ? std::optional<Db::Presa>(slot_->prendi()) : std::nullopt;
            tagliato = store::checkpoint(*conn, store::Svuota::tutto, 0).tagliato();
        }
        l.lock();
        if (tagliato) {
            fatte_ = richiesta;
            if (fatte_ == richieste_) rinvio_.reset();
        } else {
            cv_.wait_for(l, PASSO, [&] { return fine_; });
        }
    }
}

TaglioLog& taglio_log(AppHandle& app) {
    State& state = app.state();
    if (TaglioLog* t = state.find<TaglioLog>()) return *t;
    state.manage(std::make_shared<TaglioLog>(state.shared<Db>()));
    return state.get<TaglioLog>();
}

// ---- Depositi -----------------------------------------------------------------------------------

std::shared_ptr<Depositi> nuovi_depositi(const Db& db) {
    std::optional<std::filesystem::path> cartella;
    if (auto p = db.percorso()) cartella = p->parent_path() / "temporanei";
    return std::make_shared<Depositi>(std::move(cartella));
}

Depositi& depositi(AppHandle& app) {
    State& state = app.state();
    if (Depositi* d = state.find<Depositi>()) return *d;
    state.manage(nuovi_depositi(state.get<Db>()));
    return state.get<Depositi>();
}

std::optional<std::string> deposito_servito(std::string_view path) {
    if (!path.starts_with(DEPOSITO_PATH)) return std::nullopt;
    std::string nome(path.substr(DEPOSITO_PATH.size()));
    if (nome.empty() || nome.find('/') != std::string::npos) return std::nullopt;
    return nome;
}

std::expected<std::string, PezzoRifiutato> ricevi_pezzo(Depositi& depositi, std::string_view path,
                                                        std::optional<std::string_view> totale,
                                                        std::string_view dati) {
    auto argomento = [](std::string testo) {
        return std::unexpected(PezzoRifiutato{400, CmdError{"backup/argomento", std::move(testo)}});
    };
    auto rifiuto = [](const CmdError& e) {
        return std::unexpected(PezzoRifiutato{e.code == "backup/spazio" ? 507 : 500, e});
    };
    std::string nome;
    if (path == DEPOSITO_PATH) {
        std::uint64_t n = 0;
        const auto* fine = totale ? totale->data() + totale->size() : nullptr;
        // A number past any size (out of range) is no size either: nothing is opened.
        const auto letto = totale && !totale->empty() ? std::from_chars(totale->data(), fine, n)
                                                      : std::from_chars_result{nullptr, {}};
        if (!totale || totale->empty() || letto.ptr != fine || letto.ec != std::errc())
            return argomento("\u00abtotale\u00bb manca o non e' un numero");
        if (n > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            return std::unexpected(PezzoRifiutato{507, spazio_esaurito("il file del backup")});
        auto aperto = depositi.apri(static_cast<std::size_t>(n));
        if (!aperto) return rifiuto(aperto.error());
        nome = std::move(*aperto);
    } else {
        auto servito = deposito_servito(path);
        if (!servito) return argomento("indirizzo del deposito non valido");
        nome = std::move(*servito);
    }
    CmdError errore;
    const auto esito = depositi.aggiungi(nome, dati, &errore);
    // A deposit opened by a first piece it refuses is not kept (it would push out an older one).
    if (esito != Depositi::Esito::fatto && path == DEPOSITO_PATH) depositi.chiudi(nome);
    switch (esito) {
        case Depositi::Esito::fatto:
            return nome;
        case Depositi::Esito::sconosciuto:
            return std::unexpected(PezzoRifiutato{404, backup_detail::sconosciuto()});
        case Depositi::Esito::oltre:
            break;
        case Depositi::Esito::guasto:
            return rifiuto(errore);
    }
    return std::unexpected(PezzoRifiutato{413, backup_detail::oltre()});
}

// ---- Commands -----------------------------------------------------------------------------------

namespace backup_detail {

// What the program's database had when a reading began: the writes answered so far and the largest
// ids of the check-ins and the members.
struct PrimaDellaLettura {
    std::uint64_t scritture = 0;
    std::int64_t passaggi = 0, iscritti = 0;
};

std::expected<std::pair<std::int64_t, std::int64_t>, CmdError> ultimi_id(
    const Db& db, std::int64_t dopo_passaggi = -1, std::int64_t dopo_iscritti = -1) {
    return with_lettura(
        db, [&](store::Store& s) -> std::expected<std::pair<std::int64_t, std::int64_t>, CmdError> {
            // Without a bound: the largest rowid; with one: the rows past it.
            auto conta = [&](std::string_view tabella,
                             std::int64_t dopo) -> std::expected<std::int64_t, CmdError> {
                auto v =
                    dopo < 0
                        ? s.conn().scalar(
                              fmt::format("SELECT coalesce(max(rowid), 0) FROM {}", tabella), {})
                        : s.conn().scalar(
                              fmt::format("SELECT count(*) FROM {} WHERE rowid > ?1", tabella),
                              {store::sql::Value(dopo)});
                if (!v) return std::unexpected(cmd_error_from_store(v.error()));
                return intero(v);
            };
            auto p = conta("crm_visits", dopo_passaggi);
            if (!p) return std::unexpected(std::move(p.error()));
            auto i = conta("members", dopo_iscritti);
            if (!i) return std::unexpected(std::move(i.error()));
            return std::pair{*p, *i};
        });
}

// Prepares the restore of the deposit `nome` (see `backup_leggi`), replacing one prepared
// before; the prepared database is kept with the deposit when the file was read and restorable.
// With `domanda`, the reading ends by taking the restore's mark for the question that follows
// (lapsing with what is left of DURATA_DOMANDA, see Depositi::tempo_domanda) and names what was
// written while the file was read.
Esito preparazione(AppHandle& app, const std::string& nome, std::span<const std::uint8_t> frase,
                   bool domanda) {
    auto& dep = depositi(app);
    auto& db = app.state().get<Db>();
    // One at a time: the work and the room on the disk are a restore's.
    static std::mutex una;
    std::lock_guard lock(una);
    if (auto gia = dep.preparato(nome); gia && gia->in_copia)
        return std::unexpected(ripristino_in_corso());
    dep.lascia_preparato(nome);
    auto aperto = dep.leggi(nome);
    auto posto = dep.posto_preparato(nome);
    if (!posto) return std::unexpected(sconosciuto());
    // A file not yet whole reads as the page's reader reads a cut file.
    if (!aperto) return lettura_json({.codice = "vault/malformed"});
    PrimaDellaLettura prima;
    if (domanda) {
        prima.scritture = db.scritture();
        auto ids = ultimi_id(db);
        if (!ids) return std::unexpected(std::move(ids.error()));
        std::tie(prima.passaggi, prima.iscritti) = *ids;
    }
    auto preparato = std::make_shared<Preparato>(*posto);
    preparato->impronta = impronta(frase);
    FonteDeposito fonte(std::move(aperto->fd), aperto->dimensione);
    // The reading tells the bytes passed, then the check of the gym part's references, which at
    // a big gym takes a third of the reading's time again (10 s at 50,000 members): the bytes are
    // the first three quarters of the whole, the check the last.
    const std::size_t byte = fonte.dimensione();
    const std::size_t verifica = byte / 3 + 1;
    Avvisi avvisi(app, "lettura", byte + verifica);
    avvisi(0);
    const auto principale = db.percorso();
    auto r = prepara(
        preparato->percorso(), fonte, frase,
        {.chiavi = &chiavi(),
         .avanzamento = avvisi.funzione(),
         .verifica =
             [&](std::size_t fatto, std::size_t totale) {
                 avvisi(byte + (totale > 0 ? static_cast<std::size_t>(
                                                 static_cast<double>(verifica) * fatto / totale)
                                           : verifica));
             }},
        principale ? &*principale : nullptr, [&] { preparato->blocca(); });
    avvisi.fine();
    // What the reading freed goes back once no call is in flight.
    segna_chiamata_grande();
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->importazione && !*r->importazione)
        return std::unexpected(cmd_error_from_crm(r->importazione->error()));
    Json risposta = lettura_json(r->lettura);
    if (r->lettura.esito != file::Lettura::Esito::letto) return risposta;
    risposta["ignorate"] = r->ignorate;
    risposta["nIgnorate"] = r->n_ignorate;
    risposta["tabelleIgnorate"] = r->tabelle_ignorate;
    risposta["nTabelleIgnorate"] = r->righe_ignorate;
    preparato->risposta = risposta;
    preparato->gym = r->lettura.gym;
    if (domanda) {
        // The question is shown now: from here until it is answered nothing is written, so what
        // it counts is what the restore replaces. Its time runs from the first question since the
        // last restore or cancel: read again, a file gets no more.
        const auto tempo = dep.tempo_domanda();
        auto segno = db.inizia_ripristino(tempo.resta, dep.vita_domanda);
        if (!segno) return std::unexpected(std::move(segno.error()));
        dep.domanda_posta(tempo.inizio);
        auto dopo = ultimi_id(db, prima.passaggi, prima.iscritti);
        if (!dopo) return std::unexpected(std::move(dopo.error()));
        risposta["durante"] = Json{{"scritture", db.scritture() - prima.scritture},
                                   {"passaggi", dopo->first},
                                   {"iscritti", dopo->second}};
        risposta["scadenza"] =
            std::chrono::duration_cast<std::chrono::seconds>(tempo.resta).count();
        preparato->tieni_domanda(std::move(*segno));
    }
    dep.tieni_preparato(nome, std::move(preparato));
    return risposta;
}

// The disk's free room for the copy of `preparato` over the database of the mark (`conn`, the
// restore's connection): first the log emptied into the file, which grows the file to the pages
// its last state has; then the copy, whose rows and the indexes made of them go to the
// write-ahead log before the database file, and the old rows' pages the deletes touch with them,
// about twice the prepared file and an eighth of the database. `libero`: the free room to assume
// (tests); else the file system's.
std::expected<void, CmdError> spazio_per_copia(const store::sql::Connection& conn,
                                               const Db::Ripristino& segno,
                                               const std::filesystem::path& preparato,
                                               std::optional<std::uint64_t> libero) {
    std::error_code ec;
    const std::uint64_t nuovo = std::filesystem::file_size(preparato, ec);
    if (ec) return {};
    std::uint64_t vecchio = std::filesystem::file_size(segno.percorso(), ec);
    if (ec) vecchio = 0;
    const auto pagine = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, intero(conn.scalar("PRAGMA main.page_count", {}))));
    const auto misura = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, intero(conn.scalar("PRAGMA main.page_size", {}))));
    const std::uint64_t svuotato = std::max(vecchio, pagine * misura);
    const std::uint64_t bisogno = (svuotato - vecchio) + 2 * nuovo + svuotato / 8;
    if (!libero) {
        struct statvfs v {};
        if (::statvfs(segno.percorso().parent_path().c_str(), &v) != 0) return {};
        libero = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    }
    if (*libero < bisogno) return std::unexpected(spazio_esaurito("il ripristino"));
    return {};
}

// After a copy, done or failed: the file gives back what it no longer needs (store::give_back_room:
// rewritten when most of its pages are free, a small gym restored over a big one; the log, which
// holds every page the copy wrote, emptied into it and cut). A reader on an older snapshot that
// holds on keeps the log: it is cut once the readers let it go (TaglioLog), not left as large as
// the database for the rest of the run.
void riordina_dopo_copia(AppHandle& app, const store::sql::Connection& conn,
                         const std::filesystem::path& percorso) {
    if (!store::give_back_room(conn, 200)) taglio_log(app).richiedi(percorso);
}

CmdError domanda_scaduta() {
    return CmdError{
        "backup/domanda-scaduta",
        "la domanda prima del ripristino e' scaduta: nulla e' cambiato, rileggi il file"};
}

// The restore of the deposit `nome`: of the database prepared by the reading the question was
// asked about (with the same passphrase), under the mark taken then; else the mark is taken first
// and the file read again under it.
Esito ripristino(AppHandle& app, const std::string& nome, std::span<const std::uint8_t> frase) {
    auto& dep = depositi(app);
    auto& db = app.state().get<Db>();
    auto preparato = dep.preparato(nome);
    std::optional<Db::Ripristino> segno = preparato && preparato->impronta == impronta(frase)
                                              ? preparato->prendi_domanda()
                                              : std::nullopt;
    if (segno) {
        if (!segno->conferma()) {
            dep.lascia_preparato(nome);
            return std::unexpected(domanda_scaduta());
        }
    } else {
        // Not asked about (or read with another passphrase): nothing written from here on is
        // replaced unsaid.
        if (preparato && preparato->in_copia) return std::unexpected(ripristino_in_corso());
        // The question asked about another reading goes with it.
        if (preparato) (void)preparato->prendi_domanda();
        preparato.reset();
        dep.lascia_preparato(nome);
        auto s = db.inizia_ripristino();
        if (!s) return std::unexpected(std::move(s.error()));
        segno.emplace(std::move(*s));
        auto letto = preparazione(app, nome, frase, false);
        if (!letto) return letto;
        preparato = dep.preparato(nome);
        if (!preparato) return letto;  // not read: nothing to restore
    }
    // The question is answered: the next one has its whole time.
    dep.domande_finite();
    auto conn = connessione_ripristino(segno->percorso());
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The disk is asked first: a copy it cannot hold is refused before anything changes, the
    // log's emptying below included (it grows the file: refused after it, the disk had less room
    // than before).
    if (auto s = spazio_per_copia(*conn, *segno, preparato->percorso(), dep.spazio_libero); !s)
        return std::unexpected(std::move(s.error()));
    // The log emptied into the file (nothing is written under the mark): then a copy that fails
    // leaves in the log only frames it did not commit, which the cut after it drops without
    // writing a page, so a copy that filled the disk gives the room back. A log still holding
    // committed frames could not be cut on a full disk (its frames must reach the file first).
    // Best effort, as after the copy: a read still going on an older snapshot is not waited for
    // long (writes are refused meanwhile).
    (void)store::checkpoint(*conn, store::Svuota::tutto, 200);
    preparato->in_copia = true;
    Avvisi avvisi(app, "ripristino", 1);
    avvisi(0);
    std::expected<void, CmdError> fatto;
    {
        auto sostituzione = Sostituzione::apri(*conn, preparato->percorso(), preparato->gym);
        fatto =
            sostituzione
                ? sostituzione->esegui([&](Lavoro l) { avvisi(l); })
                : std::expected<void, CmdError>(std::unexpected(std::move(sostituzione.error())));
    }  // a copy that failed is rolled back here
    avvisi.fine();
    // Done or failed, the log and the file give back what they no longer need.
    riordina_dopo_copia(app, *conn, segno->percorso());
    if (!fatto) {
        preparato->in_copia = false;
        if (fatto.error().message.find(sqlite3_errstr(SQLITE_FULL)) != std::string::npos)
            return std::unexpected(spazio_esaurito("il ripristino"));
        return std::unexpected(std::move(fatto.error()));
    }
    dep.lascia_preparato(nome);
    Json risposta = preparato->risposta;
    risposta.erase("manifest");
    return risposta;
}

void registra(Table& t) {
    t.add("backup_esporta", Runs::pool, {"appVersion", "exportedAt", "manifest", "stores", "frase"},
          [](AppHandle& app, std::string app_version, std::string exported_at, std::string manifest,
             Json stores_arg, std::string frase) -> Esito {
              auto chiave = bytes_di(frase, "frase");
              if (!chiave) return std::unexpected(std::move(chiave.error()));
              auto stores = testo_stores(app, stores_arg);
              if (!stores) return std::unexpected(std::move(stores.error()));
              return solo_locale(app, [&]() -> Esito {
                  auto scrittura = depositi(app).scrivi();
                  if (!scrittura) return std::unexpected(std::move(scrittura.error()));
                  std::size_t byte = 0;
                  // The values a restore of the file would refuse (a database an earlier version
                  // filled): the file is written whole, and the answer names the first few.
                  Json rifiutati = Json::array();
                  std::int64_t n_rifiutati = 0;
                  const file::Rifiutato rifiutato = [&](const crm::CrmError& e) {
                      if (++n_rifiutati <= kRifiutatiNominati)
                          rifiutati.push_back(Json::parse(e.dati.dump()));
                  };
                  // One snapshot on a read connection: the desk goes on writing meanwhile.
                  auto scritto = with_lettura(
                      app.state().get<Db>(), [&](store::Store& s) -> std::expected<void, CmdError> {
                          auto righe = righe_da_esportare(s.conn());
                          if (!righe) return std::unexpected(std::move(righe.error()));
                          std::size_t record = 0;
                          std::optional<std::string> testa;
                          file::ScriviNegozi negozi;
                          if (const auto* d = std::get_if<DaiNegozi>(&*stores)) {
                              auto m = manifesto(s, *d, manifest, record);
                              if (!m) return std::unexpected(std::move(m.error()));
                              testa = std::move(*m);
                              negozi = scrivi_negozi(s, *d);
                          }
                          Avvisi avvisi(app, "scrittura", *righe + record);
                          avvisi(0);
                          auto uscita = [&](std::string_view v) {
                              scrittura->scrivi(v);
                              byte += v.size();
                          };
                          auto r =
                              negozi
                                  ? file::scrivi(s.conn(),
                                                 {std::move(app_version), std::move(exported_at)},
                                                 *testa, negozi, util::as_bytes(*chiave), uscita,
                                                 file::LIVELLO, avvisi.funzione(), rifiutato)
                                  : file::scrivi(s.conn(),
                                                 {std::move(app_version), std::move(exported_at)},
                                                 manifest, std::get<std::string>(*stores),
                                                 util::as_bytes(*chiave), uscita, file::LIVELLO,
                                                 avvisi.funzione(), rifiutato);
                          if (!r) return std::unexpected(cmd_error_from_crm(r.error()));
                          avvisi.fine();
                          return {};
                      });
                  std::fill(chiave->begin(), chiave->end(), '\0');
                  if (!scritto) return std::unexpected(std::move(scritto.error()));
                  segna_chiamata_grande();
                  auto nome = scrittura->fine();
                  if (!nome) return std::unexpected(std::move(nome.error()));
                  return Json{{"file", std::move(*nome)},
                              {"byte", byte},
                              {"rifiutati", std::move(rifiutati)},
                              {"nRifiutati", n_rifiutati}};
              });
          });

    t.add(
        "backup_parte", Runs::pool, {"file", "da"},
        [](AppHandle& app, std::string nome, std::int64_t da) -> Esito {
            if (da < 0)
                return std::unexpected(CmdError{"backup/argomento", "\u00abda\u00bb e' negativo"});
            auto p = depositi(app).parte(nome, static_cast<std::size_t>(da), kParte);
            if (!p) return std::unexpected(sconosciuto());
            return Json{{"dati", util::base64_encode(p->dati)}, {"fine", p->fine}};
        });

    t.add("backup_carica", Runs::pool, {"file", "dati", "totale"},
          [](AppHandle& app, std::string nome, std::string dati, std::int64_t totale) -> Esito {
              auto bytes = bytes_di(dati, "dati");
              if (!bytes) return std::unexpected(std::move(bytes.error()));
              auto& dep = depositi(app);
              if (nome.empty()) {
                  if (totale < 0) return std::unexpected(oltre());
                  auto aperto = dep.apri(static_cast<std::size_t>(totale));
                  if (!aperto) return std::unexpected(std::move(aperto.error()));
                  nome = std::move(*aperto);
              }
              CmdError errore;
              switch (dep.aggiungi(nome, *bytes, &errore)) {
                  case Depositi::Esito::fatto:
                      return Json{{"file", std::move(nome)}};
                  case Depositi::Esito::sconosciuto:
                      return std::unexpected(sconosciuto());
                  case Depositi::Esito::oltre:
                      break;
                  case Depositi::Esito::guasto:
                      return std::unexpected(std::move(errore));
              }
              return std::unexpected(oltre());
          });

    t.add("backup_leggi", Runs::pool, {"file", "frase"},
          [](AppHandle& app, std::string nome, std::string frase) -> Esito {
              auto chiave = bytes_di(frase, "frase");
              if (!chiave) return std::unexpected(std::move(chiave.error()));
              auto r = solo_locale(
                  app, [&] { return preparazione(app, nome, util::as_bytes(*chiave), true); });
              std::fill(chiave->begin(), chiave->end(), '\0');
              return r;
          });

    t.add("backup_ripristina", Runs::pool, {"file", "frase"},
          [](AppHandle& app, std::string nome, std::string frase) -> Esito {
              auto chiave = bytes_di(frase, "frase");
              if (!chiave) return std::unexpected(std::move(chiave.error()));
              auto r =
                  solo_locale(app, [&] { return ripristino(app, nome, util::as_bytes(*chiave)); });
              std::fill(chiave->begin(), chiave->end(), '\0');
              return r;
          });

    // Short work (two brief locks) on the small executor: the page's word that its question still
    // shows must not wait behind long data calls on the blocking pool, or the question lapses.
    t.add("backup_domanda", Runs::task, {"file"}, [](AppHandle& app, std::string nome) -> Esito {
        auto preparato = depositi(app).preparato(nome);
        return Json{{"aperta", preparato && preparato->rinnova_domanda()}};
    });

    t.add("backup_chiudi", Runs::pool, {"file"},
          [](AppHandle& app, std::string nome) -> std::expected<void, CmdError> {
              depositi(app).chiudi(nome);
              return {};
          });
}

}  // namespace backup_detail

void aggiungi_backup(Table& t) {
    backup_detail::registra(t);
}

}  // namespace commands
