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

#include "commands/db.hpp"
#include "commands/porta.hpp"
#include "crm/backup.hpp"
#include "crm/backup_file.hpp"
#include "postazioni/modo.hpp"
#include "store/open.hpp"
#include "util/crypto.hpp"
#include "util/gzip.hpp"
#include "util/json_depth.hpp"
#include "util/json_flusso.hpp"
#include "util/json_pagina.hpp"
#include "util/memoria.hpp"

namespace commands {

namespace backup_detail {

namespace file = crm::backup_file;
using Esito = std::expected<Json, CmdError>;

constexpr std::size_t kParte = std::size_t{8} << 20;
// Past this much freed at once, the memory goes back to the system.
constexpr std::size_t kRestituisci = std::size_t{1} << 20;

CmdError sconosciuto() {
    return CmdError{"backup/file-sconosciuto",
                    "file del backup non trovato: chiuso, sostituito da altri o mai aperto"};
}

CmdError oltre() {
    return CmdError{"backup/troppo-grande", "il file del backup supera i 256 MiB o la misura data"};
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
// page sent at the deposits' address holding the text gzip'd (inflated up to the part's ceiling;
// the deposit is dropped once taken); or {"negozi": [...], "dati": {...}}, read by the core.
std::expected<Stores, CmdError> testo_stores(AppHandle& app, const Json& stores) {
    if (stores.is_string()) return stores.get<std::string>();
    if (stores.is_object() && stores.contains("negozi")) return dai_negozi(stores);
    const Json* nome =
        stores.is_object() && stores.contains("deposito") ? &stores["deposito"] : nullptr;
    if (nome == nullptr || !nome->is_string())
        return std::unexpected(
            CmdError{"backup/argomento", "«stores» non e' un testo ne' {\"deposito\": nome}"});
    auto& dep = depositi(app);
    auto pezzi = dep.pezzi(nome->get<std::string>());
    dep.chiudi(nome->get<std::string>());
    if (!pezzi) return std::unexpected(sconosciuto());
    std::string compresso;
    for (const auto& p : *pezzi) compresso += *p;
    auto testo = util::gzip::decomprimi(compresso, file::MAX_PARTE);
    if (!testo)
        return std::unexpected(
            CmdError{"backup/argomento", testo.error() == util::gzip::ErroreGzip::TroppoGrande
                                             ? "«stores» oltre la misura di una parte del backup"
                                             : "«stores»: il deposito non e' un gzip valido"});
    return std::move(*testo);
}

// The bytes of a base64 argument.
std::expected<std::string, CmdError> bytes_di(std::string_view testo, std::string_view argomento) {
    auto b = util::base64_decode(testo);
    if (!b) return std::unexpected(non_base64(argomento));
    return std::string(b->begin(), b->end());
}

struct Composti {
    std::string manifest, stores;
};

// The stores' text read from `s` as the page would write the records it read (the page's
// JSON.stringify of each store's records), and the manifest with its "counts" (and
// "athleteCount", the athletes' count) filled from the records written.
std::expected<Composti, CmdError> componi(const store::Store& s, const DaiNegozi& d,
                                          std::string_view manifest) {
    Json conti = Json::object();
    std::string stores = "{";
    for (const auto& nome : d.nomi) {
        if (stores.size() > 1) stores += ',';
        util::json_flusso::scrivi_stringa(stores, nome);
        stores += ':';
        if (auto it = d.dati.find(nome); it != d.dati.end()) {
            auto righe = nlohmann::json::parse(it->second, nullptr, false);
            if (righe.is_discarded() || !righe.is_array())
                return std::unexpected(
                    stores_non_validi(fmt::format("«{}» non e' un elenco JSON", nome)));
            stores += it->second;
            conti[nome] = righe.size();
        } else {
            stores += '[';
            const std::size_t inizio = stores.size();
            // Past the part's ceiling the records are still read to their end, no longer kept.
            auto n = s.for_each(nome, [&](const nlohmann::json& doc) {
                if (stores.size() > file::MAX_PARTE) return;
                if (stores.size() > inizio) stores += ',';
                util::json_pagina::scrivi(stores, doc);
            });
            if (!n) return std::unexpected(cmd_error_from_store(n.error()));
            stores += ']';
            conti[nome] = *n;
        }
        if (stores.size() > file::MAX_PARTE)
            return std::unexpected(stores_non_validi("oltre la misura di una parte del backup"));
    }
    stores += '}';
    auto m = Json::parse(manifest, nullptr, false);
    if (m.is_discarded() || !m.is_object() || !util::json_depth::within(m))
        return std::unexpected(CmdError{"backup/argomento", "«manifest» non e' un oggetto JSON"});
    if (m.contains("counts")) m["counts"] = conti;
    if (m.contains("athleteCount"))
        m["athleteCount"] = conti.contains("athletes") ? conti["athletes"] : Json(0);
    return Composti{util::json_pagina::testo(m), std::move(stores)};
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

Json lettura_json(const file::Lettura& l, bool parti) {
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
    if (parti && l.manifest) out["manifest"] = *l.manifest;
    if (parti && l.stores) out["stores"] = *l.stores;
    out["gym"] = l.gym;
    out["soci"] = l.soci;
    out["counts"] = Json::object();
    for (const auto& [tabella, n] : l.righe) out["counts"][tabella] = n;
    return out;
}

// The keys a reading derived, for the restore of the same file that follows it.
file::Chiavi& chiavi() {
    static file::Chiavi c;
    return c;
}

// Tells the page how far a backup command has come: "backup-avanzamento" {fase, fatto, totale}, the
// first time at once, then at most every 100 ms, and at the end.
class Avvisi {
  public:
    Avvisi(AppHandle& app, std::string_view fase, std::size_t totale)
        : app_(app), fase_(fase), totale_(totale) {}
    void operator()(std::size_t fatto) {
        const auto ora = std::chrono::steady_clock::now();
        if (inviato_ && ora - ultimo_ < std::chrono::milliseconds(100)) return;
        invia(std::min(fatto, totale_));
        ultimo_ = ora;
    }
    void fine() { invia(totale_); }
    file::Avanzamento funzione() {
        return [this](std::size_t fatto) { (*this)(fatto); };
    }

  private:
    void invia(std::size_t fatto) {
        inviato_ = true;
        try {
            app_.emit(EVENTO_AVANZAMENTO,
                      Json{{"fase", fase_}, {"fatto", fatto}, {"totale", totale_}});
        } catch (...) {
        }
    }
    AppHandle& app_;
    std::string fase_;
    std::size_t totale_;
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

// The gym's tables, whose rows a restore replaces.
std::vector<std::string> tabelle_gym() {
    std::vector<std::string> out{"crm_settings", "crm_station_requests"};
    for (const auto& t : crm::backup::export_tables()) out.emplace_back(t.name);
    return out;
}

// The indexes of the gym's tables that no row can break (not unique), with the statements that
// make them again. A restore drops them before it writes the rows and makes them again after:
// building an index once is several times quicker than keeping it up to date row by row.
std::expected<std::vector<std::pair<std::string, std::string>>, store::StoreError> indici_liberi(
    const store::sql::Connection& conn) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& tabella : tabelle_gym()) {
        auto st = conn.prepare(
            "SELECT il.name, m.sql FROM pragma_index_list(?1) AS il JOIN sqlite_schema AS m "
            "ON m.type = 'index' AND m.name = il.name "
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
            out.emplace_back(std::move(*nome), std::move(*sql));
        }
    }
    return out;
}

// "DROP INDEX "name"" with the name quoted as SQL does.
std::string togli_indice(std::string_view nome) {
    std::string out = "DROP INDEX \"";
    for (char c : nome) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace backup_detail

// ---- Restore ------------------------------------------------------------------------------------

std::expected<store::sql::Connection, CmdError> connessione_ripristino(
    const std::filesystem::path& percorso) {
    auto conn = store::sql::Connection::open(percorso.string(), false);
    if (!conn) return std::unexpected(cmd_error_from_store(conn.error()));
    if (auto r = conn->exec(fmt::format("PRAGMA foreign_keys=OFF; PRAGMA busy_timeout={}; "
                                        "PRAGMA cache_size={};",
                                        store::BUSY_TIMEOUT_MS, store::CACHE_SIZE_KIB));
        !r)
        return std::unexpected(cmd_error_from_store(r.error()));
    return std::move(*conn);
}

std::expected<Json, CmdError> ripristina_su(const store::sql::Connection& conn,
                                            std::span<const std::uint8_t> bytes,
                                            std::span<const std::uint8_t> frase,
                                            crm::backup_file::Chiavi* chiavi,
                                            const crm::backup_file::Avanzamento& avanzamento) {
    namespace file = crm::backup_file;
    if (auto b = conn.exec("BEGIN IMMEDIATE"); !b)
        return std::unexpected(cmd_error_from_store(b.error()));
    auto annulla = [&](CmdError e) -> std::expected<Json, CmdError> {
        if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
        return std::unexpected(std::move(e));
    };
    try {
        auto indici = backup_detail::indici_liberi(conn);
        if (!indici) return annulla(cmd_error_from_store(indici.error()));
        for (const auto& [nome, sql] : *indici)
            if (auto d = conn.exec(backup_detail::togli_indice(nome)); !d)
                return annulla(cmd_error_from_store(d.error()));
        auto r = file::ripristina(conn, bytes, frase, chiavi, avanzamento);
        if (r.importazione && !*r.importazione)
            return annulla(cmd_error_from_crm(r.importazione->error()));
        if (r.lettura.esito != file::Lettura::Esito::letto || !r.importazione) {
            // Nothing to import: nothing changes.
            if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
            return backup_detail::lettura_json(r.lettura, false);
        }
        for (const auto& [nome, sql] : *indici)
            if (auto c = conn.exec(sql); !c) return annulla(cmd_error_from_store(c.error()));
        if (auto k = conn.exec("COMMIT"); !k) return annulla(cmd_error_from_store(k.error()));
        return backup_detail::lettura_json(r.lettura, false);
    } catch (...) {
        if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
        throw;
    }
}

// ---- Depositi -----------------------------------------------------------------------------------

Depositi& depositi(AppHandle& app) {
    State& state = app.state();
    if (Depositi* d = state.find<Depositi>()) return *d;
    state.manage(std::make_shared<Depositi>());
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
    std::string nome;
    if (path == DEPOSITO_PATH) {
        std::uint64_t n = 0;
        const auto* fine = totale ? totale->data() + totale->size() : nullptr;
        if (!totale || totale->empty() || std::from_chars(totale->data(), fine, n).ptr != fine)
            return argomento("«totale» manca o non e' un numero");
        auto aperto = depositi.apri(static_cast<std::size_t>(
            std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max())));
        if (!aperto) return std::unexpected(PezzoRifiutato{413, backup_detail::oltre()});
        nome = std::move(*aperto);
    } else {
        auto servito = deposito_servito(path);
        if (!servito) return argomento("indirizzo del deposito non valido");
        nome = std::move(*servito);
    }
    switch (depositi.aggiungi(nome, dati)) {
        case Depositi::Esito::fatto:
            return nome;
        case Depositi::Esito::sconosciuto:
            return std::unexpected(PezzoRifiutato{404, backup_detail::sconosciuto()});
        case Depositi::Esito::oltre:
            break;
    }
    return std::unexpected(PezzoRifiutato{413, backup_detail::oltre()});
}

std::optional<std::vector<std::shared_ptr<std::string>>> Depositi::pezzi(const std::string& nome) {
    std::lock_guard lock(mutex_);
    auto it = trova(nome);
    if (it == depositi_.end() || (it->caricato && it->totale != it->atteso)) return std::nullopt;
    return it->pezzi;
}

std::list<Depositi::Deposito>::iterator Depositi::trova(const std::string& nome) {
    auto it = std::find_if(depositi_.begin(), depositi_.end(),
                           [&](const Deposito& d) { return d.nome == nome; });
    if (it != depositi_.end() && it != depositi_.begin())
        depositi_.splice(depositi_.begin(), depositi_, it);
    return it == depositi_.end() ? it : depositi_.begin();
}

std::string Depositi::aggiungi_deposito(Deposito d) {
    d.nome = util::random_hex(16).value_or("");
    if (d.nome.empty()) {
        static std::atomic<std::uint64_t> n{0};
        d.nome = fmt::format("deposito-{}", ++n);
    }
    std::string nome = d.nome;
    std::list<Deposito> via;
    {
        std::lock_guard lock(mutex_);
        depositi_.push_front(std::move(d));
        while (depositi_.size() > QUANTI)
            via.splice(via.begin(), depositi_, std::prev(depositi_.end()));
    }
    if (!via.empty()) {
        via.clear();
        util::memoria::restituisci();
    }
    return nome;
}

std::string Depositi::nuovo(std::vector<std::string> pezzi) {
    Deposito d;
    for (auto& p : pezzi) {
        d.totale += p.size();
        d.pezzi.push_back(std::make_shared<std::string>(std::move(p)));
    }
    return aggiungi_deposito(std::move(d));
}

std::optional<std::string> Depositi::apri(std::size_t totale) {
    if (totale > MASSIMO) return std::nullopt;
    Deposito d;
    d.caricato = true;
    d.atteso = totale;
    auto buf = std::make_shared<std::string>();
    buf->reserve(totale);
    d.pezzi.push_back(std::move(buf));
    return aggiungi_deposito(std::move(d));
}

Depositi::Esito Depositi::aggiungi(const std::string& nome, std::string_view dati) {
    std::lock_guard lock(mutex_);
    auto it = trova(nome);
    if (it == depositi_.end() || !it->caricato) return Esito::sconosciuto;
    if (dati.size() > it->atteso - it->totale) return Esito::oltre;
    it->pezzi.front()->append(dati);
    it->totale += dati.size();
    return Esito::fatto;
}

std::optional<Depositi::Parte> Depositi::parte(const std::string& nome, std::size_t da,
                                               std::size_t quanti) {
    std::vector<std::shared_ptr<std::string>> pezzi;
    std::size_t totale = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = trova(nome);
        if (it == depositi_.end()) return std::nullopt;
        if (it->caricato && it->totale != it->atteso) return Parte{{}, false};
        pezzi = it->pezzi;
        totale = it->totale;
    }
    Parte out;
    const std::size_t fino = da >= totale ? totale : da + std::min(quanti, totale - da);
    std::size_t inizio = 0;
    for (const auto& p : pezzi) {
        const std::size_t fine_pezzo = inizio + p->size();
        if (fine_pezzo > da && inizio < fino) {
            const std::size_t a = std::max(da, inizio) - inizio;
            const std::size_t b = std::min(fino, fine_pezzo) - inizio;
            out.dati.append(*p, a, b - a);
        }
        inizio = fine_pezzo;
    }
    out.fine = fino >= totale;
    return out;
}

void Depositi::chiudi(const std::string& nome) {
    std::list<Deposito> via;
    {
        std::lock_guard lock(mutex_);
        auto it = trova(nome);
        if (it == depositi_.end()) return;
        via.splice(via.begin(), depositi_, it);
    }
    const bool grande = via.front().totale >= backup_detail::kRestituisci;
    via.clear();
    if (grande) util::memoria::restituisci();
}

// ---- Commands -----------------------------------------------------------------------------------

namespace backup_detail {

void registra(Table& t) {
    t.add("backup_esporta", Runs::pool, {"appVersion", "exportedAt", "manifest", "stores", "frase"},
          [](AppHandle& app, std::string app_version, std::string exported_at, std::string manifest,
             Json stores_arg, std::string frase) -> Esito {
              auto chiave = bytes_di(frase, "frase");
              if (!chiave) return std::unexpected(std::move(chiave.error()));
              auto stores = testo_stores(app, stores_arg);
              if (!stores) return std::unexpected(std::move(stores.error()));
              return solo_locale(app, [&]() -> Esito {
                  std::vector<std::string> pezzi;
                  // One snapshot on a read connection: the desk goes on writing meanwhile.
                  auto scritto = with_lettura(
                      app.state().get<Db>(), [&](store::Store& s) -> std::expected<void, CmdError> {
                          auto righe = righe_da_esportare(s.conn());
                          if (!righe) return std::unexpected(std::move(righe.error()));
                          std::optional<Composti> composti;
                          if (const auto* d = std::get_if<DaiNegozi>(&*stores)) {
                              auto c = componi(s, *d, manifest);
                              if (!c) return std::unexpected(std::move(c.error()));
                              composti = std::move(*c);
                          }
                          Avvisi avvisi(app, "scrittura", *righe);
                          avvisi(0);
                          auto r = file::scrivi(
                              s.conn(), {std::move(app_version), std::move(exported_at)},
                              composti ? composti->manifest : manifest,
                              composti ? composti->stores : std::get<std::string>(*stores),
                              util::as_bytes(*chiave),
                              [&](std::string_view v) { pezzi.emplace_back(v); }, file::LIVELLO,
                              avvisi.funzione());
                          if (!r) return std::unexpected(cmd_error_from_crm(r.error()));
                          avvisi.fine();
                          return {};
                      });
                  std::fill(chiave->begin(), chiave->end(), '\0');
                  if (!scritto) return std::unexpected(std::move(scritto.error()));
                  std::size_t byte = 0;
                  for (const auto& p : pezzi) byte += p.size();
                  util::memoria::restituisci();
                  std::string nome = depositi(app).nuovo(std::move(pezzi));
                  return Json{{"file", std::move(nome)}, {"byte", byte}};
              });
          });

    t.add("backup_parte", Runs::pool, {"file", "da"},
          [](AppHandle& app, std::string nome, std::int64_t da) -> Esito {
              if (da < 0) return std::unexpected(CmdError{"backup/argomento", "«da» e' negativo"});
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
                  if (!aperto) return std::unexpected(oltre());
                  nome = std::move(*aperto);
              }
              switch (dep.aggiungi(nome, *bytes)) {
                  case Depositi::Esito::fatto:
                      return Json{{"file", std::move(nome)}};
                  case Depositi::Esito::sconosciuto:
                      return std::unexpected(sconosciuto());
                  case Depositi::Esito::oltre:
                      break;
              }
              return std::unexpected(oltre());
          });

    t.add("backup_leggi", Runs::pool, {"file", "frase"},
          [](AppHandle& app, std::string nome, std::string frase) -> Esito {
              auto chiave = bytes_di(frase, "frase");
              if (!chiave) return std::unexpected(std::move(chiave.error()));
              return solo_locale(app, [&]() -> Esito {
                  auto letto = depositi(app).con(nome, [&](std::string_view f) {
                      Avvisi avvisi(app, "lettura", f.size());
                      auto l = file::leggi(util::as_bytes(f), util::as_bytes(*chiave), &chiavi(),
                                           avvisi.funzione());
                      avvisi.fine();
                      return l;
                  });
                  std::fill(chiave->begin(), chiave->end(), '\0');
                  if (!letto) return std::unexpected(sconosciuto());
                  return lettura_json(*letto, true);
              });
          });

    t.add("backup_ripristina", Runs::pool, {"file", "frase"},
          [](AppHandle& app, std::string nome, std::string frase) -> Esito {
              auto chiave = bytes_di(frase, "frase");
              if (!chiave) return std::unexpected(std::move(chiave.error()));
              return solo_locale(app, [&]() -> Esito {
                  // The writing connection is refused to everyone while the rows are replaced;
                  // the reads go on and see the gym as it was until the commit.
                  auto segno = app.state().get<Db>().inizia_ripristino();
                  if (!segno) return std::unexpected(std::move(segno.error()));
                  auto conn = connessione_ripristino(segno->percorso());
                  if (!conn) return std::unexpected(std::move(conn.error()));
                  auto fatto = depositi(app).con(nome, [&](std::string_view f) {
                      Avvisi avvisi(app, "ripristino", f.size());
                      auto r = ripristina_su(*conn, util::as_bytes(f), util::as_bytes(*chiave),
                                             &chiavi(), avvisi.funzione());
                      avvisi.fine();
                      return r;
                  });
                  std::fill(chiave->begin(), chiave->end(), '\0');
                  if (!fatto) return std::unexpected(sconosciuto());
                  util::memoria::restituisci();
                  return std::move(*fatto);
              });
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
