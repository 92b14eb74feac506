#include "crm/backup_file.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "crm/backup.hpp"
#include "crm/query.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"
#include "util/cifra.hpp"
#include "util/crypto.hpp"
#include "util/gzip.hpp"
#include "util/json_flusso.hpp"
#include "util/utf8.hpp"

namespace crm::backup_file {

namespace {

using Json = nlohmann::json;
using util::json_flusso::Ascoltatore;
using util::json_flusso::Lettore;
using util::json_flusso::Posto;
using util::json_flusso::Pozzo;
using util::json_flusso::Tipo;

constexpr std::size_t kUscita = 1u << 20;     // bytes of the file handed out at once
constexpr std::size_t kPiccolo = 64u << 10;   // the envelope's members besides the payload
constexpr std::size_t kProfonditaGym = 64;    // nesting inside a row of the gym part
constexpr std::size_t kLettura = 256u << 10;  // text read at once from a plain file
constexpr std::size_t kCitazione = 256;       // bytes kept of a value too long to keep
constexpr std::size_t kScalare = 8u << 10;    // a number or literal in a gym row (at most 4,096)

// ---- Sinks --------------------------------------------------------------------------------------

// Keeps a value's text up to a cap; past it, its first kCitazione bytes only (and `oltre`).
struct Raccolta final : Pozzo {
    explicit Raccolta(std::size_t t) : tetto(t) {}
    std::size_t tetto;
    std::string testo;
    bool visto = false;
    bool oltre = false;
    void apri() {
        visto = true;
        oltre = false;
        testo.clear();
    }
    void scrivi(std::string_view v) override {
        if (oltre) {
            if (testo.size() < kCitazione) testo.append(v.substr(0, kCitazione - testo.size()));
            return;
        }
        if (testo.size() + v.size() > tetto) {
            oltre = true;
            testo.append(v.substr(0, kCitazione > testo.size() ? kCitazione - testo.size() : 0));
            std::string(testo, 0, std::min(testo.size(), kCitazione)).swap(testo);
            return;
        }
        testo.append(v);
    }
};

// A JSON string as written (with its quotes, in canonical form) decoded into UTF-8 as it passes,
// kept up to `tetto` bytes of text (past it only `oltre`). A surrogate escape without its other
// half becomes U+FFFD (the readers leave such a file to the page before it matters).
struct Stringa final : Pozzo {
    explicit Stringa(std::size_t t) : tetto(t) {}
    std::size_t tetto;
    std::string testo;
    bool oltre = false;
    void apri() {
        testo.clear();
        oltre = false;
        primo_ = true;
        stato_ = 0;
        alto_ = 0;
    }
    void scrivi(std::string_view v) override {
        for (const char ch : v) {
            if (primo_) {  // the opening quote
                primo_ = false;
                continue;
            }
            const auto c = static_cast<unsigned char>(ch);
            if (stato_ == 0) {
                if (c == '\\')
                    stato_ = 1;
                else if (c != '"')  // the closing quote is the last byte
                    metti(ch);
            } else if (stato_ == 1) {
                stato_ = 0;
                switch (c) {
                    case 'b':
                        metti('\b');
                        break;
                    case 'f':
                        metti('\f');
                        break;
                    case 'n':
                        metti('\n');
                        break;
                    case 'r':
                        metti('\r');
                        break;
                    case 't':
                        metti('\t');
                        break;
                    case 'u':
                        stato_ = 2;
                        u_ = 0;
                        break;
                    default:
                        metti(ch);  // " \ /
                }
            } else {
                u_ = u_ * 16 +
                     static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
                if (++stato_ == 6) {
                    stato_ = 0;
                    unita(u_);
                }
            }
        }
    }

  private:
    void metti(char c) {
        if (alto_) {
            alto_ = 0;
            punto(0xFFFD);
        }
        if (oltre) return;
        if (testo.size() >= tetto) {
            oltre = true;
            std::string().swap(testo);
            return;
        }
        testo.push_back(c);
    }
    void unita(std::uint32_t u) {
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (alto_) punto(0xFFFD);
            alto_ = u;
            return;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) {
            const std::uint32_t alto = std::exchange(alto_, 0);
            punto(alto ? 0x10000 + ((alto - 0xD800) << 10) + (u - 0xDC00) : 0xFFFD);
            return;
        }
        if (alto_) {
            alto_ = 0;
            punto(0xFFFD);
        }
        punto(u);
    }
    void punto(std::uint32_t cp) {
        std::string b;
        util::aggiungi_utf8(b, cp);
        for (const char c : b) metti(c);
    }
    bool primo_ = true;
    int stato_ = 0;  // 0 text, 1 after '\', 2 to 5 the digits of \uXXXX
    std::uint32_t u_ = 0, alto_ = 0;
};

struct Impronta final : Pozzo {
    util::cifra::Sha256 sha;
    void scrivi(std::string_view v) override { sha.aggiungi(v); }
};

// A JSON text of a small member as the page reads it; discarded when nlohmann reads it otherwise
// (a number out of the double range, a lone surrogate).
std::optional<Json> valore(const Raccolta& r) {
    if (!r.visto || r.oltre) return std::nullopt;
    Json v = Json::parse(r.testo, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// JavaScript's truthiness of a JSON value.
bool vero_per_la_pagina(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return true;
}

// ---- Records of the page's stores ---------------------------------------------------------------

// The records of the page's stores as they pass, counted; when importing, each checked as the
// page's store takes a document and, when writing, put in its table (every store emptied first),
// its text as written.
class Negozi {
  public:
    Negozi(const Connection* conn, bool scrivi, std::size_t max_documento)
        : conn_(conn),
          scrivi_(scrivi && conn),
          max_documento_(max_documento),
          testo_(max_documento) {}

    std::map<std::string, std::int64_t, std::less<>> conti;

    // The end of the file: the first refusal of a record, else every store emptied that no record
    // has emptied (a store the file lacks ends empty).
    Result<void> finisci() {
        if (errore_) return std::unexpected(*errore_);
        if (scrivi_ && !svuotati_) return svuota();
        return {};
    }

    // The list of the store `nome` begins (an unknown store is not read).
    void lista(std::string_view nome) {
        def_ = store::schema::store_def(nome);
        posizione_ = 0;
        if (def_) conti.emplace(def_->name, 0);
    }
    bool in_lista() const { return def_ != nullptr; }
    void fine_lista() { def_ = nullptr; }

    // A record begins: until `fine_record`, each value inside it is told to `inizio` and `fine`.
    void inizio_record(Lettore& l, const Posto& p) {
        ++posizione_;
        base_ = p.profondita;
        letterale_.apri();
        if (p.tipo == Tipo::letterale) l.manda(&letterale_);
        attivo_ = conn_ != nullptr && !errore_;
        if (!attivo_) return;
        livello_ = 0;
        profondo_ = false;
        testo_.apri();
        for (auto& c : campi_) c.testo.visto = false;
        l.manda(&testo_);
        valore(p);
    }

    void inizio(Lettore& l, const Posto& p) {
        if (!attivo_) return;
        if (p.profondita == base_ + 1 && p.in_oggetto)
            for (auto& c : campi_)
                if (c.nome == p.chiave) {
                    c.testo.apri();
                    l.manda(&c.testo);
                }
        valore(p);
    }

    void fine(const Posto& p) {
        if (!attivo_) return;
        if (p.tipo == Tipo::oggetto || p.tipo == Tipo::elenco) --livello_;
    }

    // The record has passed.
    void fine_record(const Posto& p) {
        if (p.tipo == Tipo::letterale && letterale_.testo == "null") return;  // dropped
        ++conti[std::string(def_->name)];
        if (!attivo_) return;
        fine(p);
        attivo_ = false;
        controlla_e_scrivi();
        std::string().swap(testo_.testo);
    }

  private:
    struct Campo {
        std::string_view nome;
        Raccolta testo{MAX_TESTO_DOCUMENTO};
    };

    void valore(const Posto& p) {
        if ((p.tipo == Tipo::oggetto || p.tipo == Tipo::elenco) && ++livello_ > MAX_PROFONDITA_DOC)
            profondo_ = true;
    }

    void controlla_e_scrivi() {
        const std::string_view nome = def_->name;
        // Named by the store, the element and why (`causa`, with its bound), in fields too.
        auto rifiuta = [&](std::string_view codice, std::string_view causa, std::string_view perche,
                           std::optional<std::size_t> massimo = std::nullopt) {
            Json dati{{"motivo", "documento"},
                      {"negozio", nome},
                      {"elemento", posizione_},
                      {"causa", causa}};
            if (massimo) dati["massimo"] = *massimo;
            errore_ = CrmError(codice,
                               fmt::format("documento non accettato in {} (elemento {}): {}", nome,
                                           posizione_, perche),
                               std::move(dati));
        };
        if (profondo_)
            return rifiuta("db/invalid-argument", "annidato",
                           fmt::format("annidato oltre {} livelli", MAX_PROFONDITA_DOC),
                           MAX_PROFONDITA_DOC);
        // The record's text as it is stored, past the bound: held no further than the bound.
        if (testo_.oltre)
            return rifiuta("db/invalid-argument", "grande",
                           fmt::format("oltre {} MiB", max_documento_ >> 20), max_documento_);
        const Json tenuti = membri_tenuti();
        // An athlete's records are found by the "<vaultId>::" start of their keys.
        if (nome == "athletes")
            if (auto v = tenuti.find("vaultId"); v != tenuti.end() && v->is_string() &&
                                                 v->get_ref<const std::string&>().contains("::"))
                return rifiuta("vault/malformed", "identita",
                               "un'identita' d'atleta con \u00ab::\u00bb");
        auto chiave = store::Store::key_of(def_->key_path, tenuti);
        if (!chiave) return rifiuta("db/missing-key", "chiave", "senza una chiave valida");
        if (!scrivi_) return;
        if (!svuotati_)
            if (auto r = svuota(); !r) return void(errore_ = std::move(r.error()));
        // The row as the store writes it, but for its text: bound where it is, not copied, it
        // stays until the row is written.
        store::Row riga = store::Store::columns_and_params(*def_, tenuti, &*chiave);
        auto& params = riga.params;
        params.back() = store::sql::null();
        auto st = inserimento(riga.columns);
        if (!st) return void(errore_ = std::move(st.error()));
        auto r = query::lift((*st)->bind_all(params));
        const int doc = static_cast<int>(params.size());
        if (r && sqlite3_bind_text64((*st)->handle(), doc, testo_.testo.data(), testo_.testo.size(),
                                     SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
            r = std::unexpected(CrmError::from_sqlite(sqlite3_errcode(conn_->handle()),
                                                      sqlite3_errmsg(conn_->handle())));
        if (r) r = query::lift((*st)->run());
        (void)(*st)->reset();
        (void)sqlite3_clear_bindings((*st)->handle());
        if (!r) errore_ = std::move(r.error());
    }

    // The members of `campi_` the record has, each as its JSON value.
    Json membri_tenuti() const {
        Json out = Json::object();
        for (const auto& c : campi_)
            if (c.testo.visto && !c.testo.oltre)
                if (Json v = Json::parse(c.testo.testo, nullptr, false); !v.is_discarded())
                    out[std::string(c.nome)] = std::move(v);
        return out;
    }

    Result<void> svuota() {
        svuotati_ = true;
        for (const auto& d : store::schema::stores())
            if (auto r = query::lift(conn_->exec(fmt::format("DELETE FROM \"{}\"", d.name))); !r)
                return r;
        return {};
    }

    // The statement that puts a record of the current store into `colonne`.
    Result<store::sql::Statement*> inserimento(const std::vector<std::string_view>& colonne) {
        auto& st = inserimenti_[def_->name];
        if (st) return st.get();
        auto p = query::lift(conn_->prepare(
            fmt::format("INSERT OR REPLACE INTO \"{}\" ({}) VALUES ({})", def_->name,
                        fmt::join(colonne, ", "), store::Store::placeholders(colonne.size()))));
        if (!p) return std::unexpected(std::move(p.error()));
        st = std::make_unique<store::sql::Statement>(std::move(*p));
        return st.get();
    }

    const Connection* conn_;
    bool scrivi_;
    std::size_t max_documento_;
    const store::schema::StoreDef* def_ = nullptr;
    std::size_t posizione_ = 0;
    bool attivo_ = false, profondo_ = false, svuotati_ = false;
    std::size_t base_ = 0, livello_ = 0;
    Raccolta letterale_{kPiccolo};
    Raccolta testo_;
    std::array<Campo, 4> campi_{Campo{"vaultId"}, Campo{"key"}, Campo{"id"}, Campo{"sessionId"}};
    std::optional<CrmError> errore_;
    std::map<std::string_view, std::unique_ptr<store::sql::Statement>> inserimenti_;
};

// ---- The payload: manifest, stores and the gym part ---------------------------------------------

// Listens to the payload object (at depth `base` of its reader): keeps the manifest's text, counts
// the stores' records and the gym part's rows; when importing, checks (and writes) each record and
// hands the gym rows to the import with only the values of their columns (each kept up to a
// cap). Once the payload is known not to be written as the page writes it (a departure from the
// canonical form inside it, a gym part too deep, a lone surrogate where the import reads text), it
// stops its reader: the page reads that file itself.
class Interno final : public Ascoltatore {
  public:
    Interno(Lettore& lettore, std::size_t base, const Connection* conn, const Opzioni& opzioni)
        : negozi(conn, opzioni.negozi, opzioni.max_documento),
          lettore_(lettore),
          base_(base),
          conn_(conn),
          difformi_(lettore.difformi()),
          max_testo_(opzioni.max_testo),
          testo_(opzioni.max_testo) {
        righe.assign(backup::export_tables().size() + 1, 0);
    }

    Raccolta manifest{MAX_MANIFEST};
    bool oggetto = false;  // the payload is an object
    bool gym = false;      // "crm" present and not null
    bool troppo = false;   // the page must read this file itself; the reader was stopped
    std::int64_t soci = 0;
    // Elements of each table's list: "crm_settings" last, after the tables of export_tables().
    std::vector<std::int64_t> righe;
    std::optional<backup::Importatore> imp;
    Raccolta versione{kPiccolo};
    bool tables_oggetto = false;
    Negozi negozi;

    void inizio(const Posto& p) override {
        if (controlla()) return;
        const std::size_t d = p.profondita - base_;
        if (in_negozi_ && d >= 3) {
            if (d == 3) {
                if (!negozi.in_lista()) return;
                surrogati_record_ = lettore_.surrogati();
                negozi.inizio_record(lettore_, p);
            } else {
                negozi.inizio(lettore_, p);
            }
            return;
        }
        if (d >= 5) {  // inside a row: only its columns matter
            if (d > 4 + kProfonditaGym && in_crm_) return rinuncia();
            if (d == 5 && in_riga_) colonna_inizio(p);
            return;
        }
        if (d == 0) {
            oggetto = p.tipo == Tipo::oggetto;
            return;
        }
        if (d == 1) {
            in_crm_ = false;
            in_negozi_ = false;
            if (p.chiave == "manifest") {
                manifest.apri();
                lettore_.manda(&manifest);
            } else if (p.chiave == "stores") {
                in_negozi_ = p.tipo == Tipo::oggetto;
            } else if (p.chiave == "crm") {
                surrogati_ = lettore_.surrogati();
                crm_scalare_.apri();
                crm_tipo_ = p.tipo;
                gym = true;  // unless it is null, found at its end
                if (p.tipo == Tipo::oggetto) in_crm_ = true;
                if (p.tipo == Tipo::letterale) lettore_.manda(&crm_scalare_);
                if (conn_ && !imp) imp.emplace(*conn_, max_testo_);
            }
            return;
        }
        if (in_negozi_) {  // d == 2: a store's member
            if (p.tipo == Tipo::elenco) negozi.lista(p.chiave);
            return;
        }
        if (!in_crm_) return;
        if (d == 2) {
            in_tables_ = false;
            if (p.chiave == "version") {
                versione.apri();
                lettore_.manda(&versione);
            } else if (p.chiave == "tables") {
                tables_oggetto = p.tipo == Tipo::oggetto;
                in_tables_ = tables_oggetto;
            }
            return;
        }
        if (!in_tables_) return;
        if (d == 3) {
            tabella_ = -1;
            in_elenco_ = false;
            conta_soci_ = false;
            static constexpr std::string_view CHIAVE_VALORE[] = {"key", "value"};
            if (p.chiave == "crm_settings") {
                tabella_ = IMPOSTAZIONI;
                colonne_ = CHIAVE_VALORE;
            } else {
                const auto tabelle = backup::export_tables();
                for (std::size_t t = 0; t < tabelle.size(); ++t)
                    if (tabelle[t].name == p.chiave) {
                        tabella_ = static_cast<int>(t);
                        colonne_ = tabelle[t].columns;
                    }
            }
            if (tabella_ == -1) {
                // A table this version does not know: its rows are counted, never read.
                ignota_ = true;
                righe_ignota_ = 0;
                return;
            }
            in_elenco_ = p.tipo == Tipo::elenco;
            conta_soci_ = in_elenco_ && p.chiave == "members";
            if (!in_elenco_ && imp) imp->non_elenco(p.chiave);
            return;
        }
        if (ignota_) {
            if (d == 4) ++righe_ignota_;
            return;
        }
        if (!in_elenco_) return;
        // d == 4: a row.
        if (conta_soci_) ++soci;
        ++righe[tabella_ == IMPOSTAZIONI ? righe.size() - 1 : static_cast<std::size_t>(tabella_)];
        // Kept only while it can change the import's answer. A row that is not an object has no
        // columns: all of them are missing.
        riga_utile_ = imp && imp->serve(tabella_ == IMPOSTAZIONI
                                            ? std::nullopt
                                            : std::optional(static_cast<std::size_t>(tabella_)));
        in_riga_ = riga_utile_ && p.tipo == Tipo::oggetto;
        riga_ = in_riga_ ? Json::object() : Json();
    }

    void fine(const Posto& p) override {
        if (controlla()) return;
        const std::size_t d = p.profondita - base_;
        if (in_negozi_ && d >= 2) {
            if (d == 2) {
                negozi.fine_lista();
            } else if (negozi.in_lista()) {
                if (d > 3) return negozi.fine(p);
                // A record's text goes back to the store as written: one the store's own reader
                // cannot read (a lone surrogate) leaves the file to the page.
                if (lettore_.surrogati() != surrogati_record_) return rinuncia();
                negozi.fine_record(p);
            }
            return;
        }
        if (d == 1 && p.chiave == "stores") {
            in_negozi_ = false;
            return;
        }
        if (d == 1 && p.chiave == "crm") {
            if (crm_tipo_ == Tipo::letterale && crm_scalare_.testo == "null") gym = false;
            in_crm_ = false;
            return;
        }
        if (!in_crm_) return;
        if (d == 2 && p.chiave == "tables") in_tables_ = false;
        if (d == 3) {
            if (ignota_ && righe_ignota_ > 0) ignorata(p.chiave, righe_ignota_);
            ignota_ = false;
            in_elenco_ = false;
        }
        if (!in_elenco_ || !imp) return;
        if (d == 5 && in_riga_ && !colonna_.empty()) {
            riga_[std::string(colonna_)] = colonna();
            colonna_ = {};
        }
        if (d == 4 && riga_utile_) {
            if (tabella_ == IMPOSTAZIONI)
                imp->impostazione(riga_);
            else
                imp->riga(static_cast<std::size_t>(tabella_), riga_);
            in_riga_ = false;
            riga_ = Json();
        }
    }

    // Tables of the gym part this version does not know, holding rows (skipped): the first few
    // names, in the file's order, and how many rows they hold.
    std::vector<std::string> tabelle_ignorate;
    std::int64_t righe_ignorate = 0;

  private:
    static constexpr int IMPOSTAZIONI = -2;

    void ignorata(std::string_view tabella, std::int64_t righe) {
        righe_ignorate += righe;
        std::string nome = util::citazione(tabella);
        if (tabelle_ignorate.size() < backup::MAX_IGNORATE &&
            std::find(tabelle_ignorate.begin(), tabelle_ignorate.end(), nome) ==
                tabelle_ignorate.end())
            tabelle_ignorate.push_back(std::move(nome));
    }

    void rinuncia() {
        troppo = true;
        lettore_.ferma();
    }

    // True once the payload is left to the page: a departure from the canonical form inside it,
    // or a lone surrogate in the gym part (rows are read by nlohmann::json, which cannot hold one).
    bool controlla() {
        if (troppo) return true;
        if (lettore_.difformi() != difformi_ || (in_crm_ && lettore_.surrogati() != surrogati_))
            rinuncia();
        return troppo;
    }

    // A member of a row: kept when it is a column the import reads.
    void colonna_inizio(const Posto& p) {
        colonna_ = {};
        for (std::string_view c : colonne_)
            if (c == p.chiave) colonna_ = c;
        if (colonna_.empty()) return;
        tipo_colonna_ = p.tipo;
        if (p.tipo == Tipo::stringa) {
            testo_.apri();
            lettore_.manda(&testo_);
        } else {
            campo_.apri();
            lettore_.manda(&campo_);
        }
    }

    // The value of the column just read. One too long to keep stands for itself: a text by a mark
    // the import refuses as too long; an array or object by its first bytes, which the import
    // refuses as a value it cannot store.
    Json colonna() {
        if (tipo_colonna_ == Tipo::stringa) {
            if (testo_.oltre) return backup::testo_oltre();
            return Json(std::exchange(testo_.testo, std::string()));
        }
        if (!campo_.oltre) return Json::parse(campo_.testo, nullptr, false);
        return backup::valore_troncato(campo_.testo);
    }

    Lettore& lettore_;
    std::size_t base_;
    const Connection* conn_;
    std::uint64_t difformi_;
    Raccolta crm_scalare_{kPiccolo};
    Tipo crm_tipo_ = Tipo::letterale;
    bool in_crm_ = false, in_tables_ = false, in_elenco_ = false, conta_soci_ = false;
    bool ignota_ = false;
    std::int64_t righe_ignota_ = 0;
    bool in_negozi_ = false;
    int tabella_ = -1;
    std::span<const std::string_view> colonne_;
    std::uint64_t surrogati_ = 0, surrogati_record_ = 0;
    bool riga_utile_ = false, in_riga_ = false;
    Json riga_;
    std::string_view colonna_;
    Tipo tipo_colonna_ = Tipo::letterale;
    std::size_t max_testo_;
    Raccolta campo_{kScalare};
    Stringa testo_;
};

// ---- Text to a reader ---------------------------------------------------------------------------

// Hands text to a reader: inflated first when it starts with the gzip magic (known once two bytes
// have come, or at its end), at most `tetto` bytes of text either way. False once the text cannot
// be whole (bad gzip data, past the bound) or the reader has stopped.
class Testo {
  public:
    Testo(Lettore& lettore, std::size_t tetto) : lettore_(lettore), tetto_(tetto) {}

    bool dai(std::string_view d) {
        if (!gonfia_ && !diretto_) {
            inizio_.append(d);
            if (inizio_.size() < 2) return true;
            scegli();
            const bool ok = passa(inizio_);
            std::string().swap(inizio_);
            return ok;
        }
        return passa(d);
    }

    // The text has ended: whole, and one JSON value.
    bool fine() {
        if (!gonfia_ && !diretto_) {
            scegli();
            if (!passa(inizio_)) return false;
        }
        if (gonfia_ && !gonfia_->chiudi()) return false;
        return lettore_.fine();
    }

  private:
    void scegli() {
        if (inizio_.size() >= 2 && static_cast<unsigned char>(inizio_[0]) == 0x1f &&
            static_cast<unsigned char>(inizio_[1]) == 0x8b)
            gonfia_.emplace(tetto_);
        else
            diretto_ = true;
    }

    bool passa(std::string_view d) {
        if (diretto_) {
            // The text itself counts against the bound.
            passati_ += d.size();
            return passati_ <= tetto_ && (d.empty() || lettore_.dai(d));
        }
        gonfia_->dai(util::as_bytes(d));
        for (;;) {
            auto out = gonfia_->prendi();
            if (!out) return false;
            if (out->empty()) return true;
            if (!lettore_.dai({reinterpret_cast<const char*>(out->data()), out->size()}))
                return false;
        }
    }

    Lettore& lettore_;
    std::size_t tetto_;
    std::string inizio_;
    std::optional<util::gzip::Gonfiatore> gonfia_;
    bool diretto_ = false;
    std::size_t passati_ = 0;
};

// ---- The encrypted payload ----------------------------------------------------------------------

// The parameters of decryption, when the file gives usable ones.
struct Chiave {
    std::array<std::uint8_t, 32> chiave{};
    util::Bytes iv;
};

// Receives the payload string as written: hashes its text (between the quotes) and, with a key,
// decodes, decrypts and reads it as the payload's JSON text, inflating it first when it is gzip'd.
class Cifrato final : public Pozzo {
  public:
    Cifrato(const Connection* conn, const Opzioni& opzioni, std::size_t tetto)
        : conn_(conn), opzioni_(opzioni), testo_(lettore_, tetto) {
        proxy_.a = &interno_;
    }
    Cifrato(const Cifrato&) = delete;
    Cifrato& operator=(const Cifrato&) = delete;

    // Decrypting starts here (before the string's first byte).
    void con_chiave(const Chiave& k) {
        aes_ = util::cifra::AesGcm::crea(util::cifra::AesGcm::Verso::decifra,
                                         std::span<const std::uint8_t, 32>(k.chiave), k.iv);
        decifra_ = aes_.has_value();
    }

    void scrivi(std::string_view v) override {
        if (primo_) {
            v.remove_prefix(1);  // the opening quote
            primo_ = false;
        }
        // The last byte seen may be the closing quote: held back until the next piece.
        if (tenuto_ && !v.empty()) {
            const char c = *tenuto_;
            contenuto({&c, 1});
        }
        if (!v.empty()) {
            contenuto(v.substr(0, v.size() - 1));
            tenuto_ = v.back();
        }
    }

    // The string has ended (its closing quote is the byte held back).
    void chiudi() {
        if (decifra_) {
            decifrato_.clear();
            b64_ok_ = b64_ok_ && b64_.fine();
            tag_ok_ = b64_ok_ && aes_->fine(decifrato_);
            if (!interno_rotto_) interno_ok_ = testo_.dai(decifrato_) && testo_.fine();
        }
        digest = sha_.fine();
    }

    bool grezzo = true;  // the text has no escapes and only ASCII: its bytes are its value's
    util::Digest digest{};
    bool decifrato() const { return decifra_; }
    bool b64_ok() const { return b64_ok_; }
    bool tag_ok() const { return tag_ok_; }
    bool interno_ok() const { return interno_ok_ && !interno_rotto_; }
    bool interno_oltre() const { return lettore_.oltre_limite(); }
    std::uint64_t interno_difformi() const { return lettore_.difformi(); }
    Interno& interno() { return interno_; }

  private:
    void contenuto(std::string_view c) {
        if (c.empty()) return;
        for (unsigned char ch : c)
            if (ch == '\\' || ch >= 0x80) grezzo = false;
        sha_.aggiungi(c);
        if (!decifra_ || !b64_ok_) return;
        b64_out_.clear();
        if (!b64_.aggiungi(c, b64_out_)) {
            b64_ok_ = false;
            return;
        }
        decifrato_.clear();
        aes_->aggiungi(util::as_bytes(b64_out_), decifrato_);
        if (!interno_rotto_ && !testo_.dai(decifrato_)) interno_rotto_ = true;
    }

    // The inner reader tells the Interno, which needs the reader first.
    struct Proxy final : Ascoltatore {
        Interno* a = nullptr;
        void inizio(const Posto& p) override { a->inizio(p); }
        void fine(const Posto& p) override { a->fine(p); }
    };

    const Connection* conn_;
    const Opzioni& opzioni_;
    Proxy proxy_;
    Lettore lettore_{proxy_};
    Interno interno_{lettore_, 0, conn_, opzioni_};
    Testo testo_;
    util::cifra::Sha256 sha_;
    util::cifra::Base64Lettore b64_;
    std::optional<util::cifra::AesGcm> aes_;
    std::string b64_out_, decifrato_;
    std::optional<char> tenuto_;
    bool primo_ = true;
    bool decifra_ = false, b64_ok_ = true, tag_ok_ = false;
    bool interno_ok_ = false, interno_rotto_ = false;
};

// ---- The envelope -------------------------------------------------------------------------------

class Busta final : public Ascoltatore {
  public:
    Busta(std::span<const std::uint8_t> frase, const Connection* conn, Chiavi& chiavi,
          const Opzioni& opzioni, std::size_t tetto)
        : frase_(frase),
          conn_(conn),
          chiavi_(chiavi),
          opzioni_(opzioni),
          tetto_(tetto),
          lettore_(*this) {}

    Lettore& lettore() { return lettore_; }

    void inizio(const Posto& p) override {
        if (p.profondita == 0) {
            radice_oggetto_ = p.tipo == Tipo::oggetto;
            return;
        }
        if (in_chiaro_) {
            chiaro_->inizio(p);
            return;
        }
        if (p.profondita != 1) return;
        // Only the members the page looks at matter twice; a second payload would derive the key
        // again (no writer writes one): the file is refused there.
        if (p.chiave == "payload" && payload_visto_) {
            payload_doppio_ = true;
            lettore_.ferma();
            return;
        }
        if (piccolo(p.chiave) && !nomi_.emplace(p.chiave).second) doppi_ = true;
        if (Raccolta* r = piccolo(p.chiave)) {
            r->apri();
            lettore_.manda(r);
            return;
        }
        if (p.chiave != "payload") return;
        payload_tipo_ = p.tipo;
        payload_visto_ = true;
        if (p.tipo == Tipo::oggetto) {
            chiaro_.emplace(lettore_, 1, conn_, opzioni_);
            in_chiaro_ = true;
            difformi_ = lettore_.difformi();
            lettore_.manda(&impronta_);
            chiaro_->inizio(p);
        } else if (p.tipo == Tipo::stringa) {
            cifrato_.emplace(conn_, opzioni_, tetto_);
            if (auto k = chiave()) cifrato_->con_chiave(*k);
            lettore_.manda(&*cifrato_);
        }
    }

    void fine(const Posto& p) override {
        if (in_chiaro_) {
            chiaro_->fine(p);
            if (p.profondita == 1) {
                in_chiaro_ = false;
                canonico_ = lettore_.difformi() == difformi_;
                digest_ = impronta_.sha.fine();
            }
            return;
        }
        if (p.profondita == 1 && p.chiave == "payload" && cifrato_ && p.tipo == Tipo::stringa)
            cifrato_->chiudi();
    }

    // After the whole text: the page's answer.
    Lettura decidi(bool testo_ok, Interno** interno_usato) {
        Lettura out;
        auto errore = [&](std::string codice) {
            out.esito = Lettura::Esito::errore;
            out.codice = std::move(codice);
            return out;
        };
        auto altrove = [&] {
            out.esito = Lettura::Esito::altrove;
            return out;
        };
        if (payload_doppio_) return errore("vault/malformed");
        // Stopped inside a payload not written as the page writes it.
        if (lettore_.fermo()) return altrove();
        if (!testo_ok && !lettore_.oltre_limite()) return errore("vault/malformed");
        if (lettore_.oltre_limite() || doppi_) return altrove();
        for (Raccolta* r :
             {&format_, &schema_, &app_, &exported_, &encrypted_, &crypto_, &checksum_})
            if (r->oltre) return altrove();
        if (!radice_oggetto_) return errore("vault/bad-schema");
        auto format = valore(format_);
        if (format_.visto && !format) return altrove();
        if (!format || !format->is_string() || format->get_ref<const std::string&>() != FORMATO)
            return errore("vault/bad-schema");
        auto schema = valore(schema_);
        if (schema_.visto && !schema) return altrove();
        if (schema_.visto) out.versione = schema_.testo;
        if (exported_.visto) {
            if (!valore(exported_)) return altrove();
            out.exported_at = exported_.testo;
        }
        if (!schema || !schema->is_number() ||
            (schema->get<double>() != 1 && schema->get<double>() != 2 &&
             schema->get<double>() != SCHEMA_CIFRATO))
            return errore("vault/unsupported-version");
        auto encrypted = valore(encrypted_);
        if (encrypted_.visto && !encrypted) return altrove();
        auto checksum = valore(checksum_);
        if (checksum_.visto && !checksum) return altrove();
        std::optional<std::string> atteso;  // the hex a "sha256:" checksum must hold
        if (checksum && checksum->is_string() &&
            checksum->get_ref<const std::string&>().starts_with("sha256:"))
            atteso = checksum->get_ref<const std::string&>().substr(7);

        Interno* interno = nullptr;
        if (!encrypted || !vero_per_la_pagina(*encrypted)) {
            if (!payload_visto_ || payload_tipo_ != Tipo::oggetto) return errore("vault/malformed");
            if (!canonico_) return altrove();
            if (atteso && *atteso != util::hex_lower(digest_)) return errore("vault/bad-checksum");
            interno = &*chiaro_;
        } else {
            if (frase_.empty()) return errore("vault/bad-passphrase");
            auto crypto = valore(crypto_);
            if (crypto_.visto && !crypto) return altrove();
            const auto parametri = parametri_crypto(crypto);
            if (!parametri.validi) return errore("vault/bad-schema");
            if (!payload_visto_ || payload_tipo_ != Tipo::stringa) return errore("vault/malformed");
            if (!cifrato_->grezzo) return altrove();
            if (atteso && *atteso != util::hex_lower(cifrato_->digest))
                return errore("vault/bad-checksum");
            if (!parametri.iterazioni_ok) return errore("vault/bad-passphrase");
            if (!parametri.sale_ok) return errore("base64");
            if (!parametri.iv_ok) return errore("vault/bad-passphrase");
            // Decrypting needed the parameters before the payload; the page reads what came after.
            if (!cifrato_->decifrato()) return altrove();
            if (!cifrato_->b64_ok()) return altrove();
            if (!cifrato_->tag_ok()) return errore("vault/bad-passphrase");
            if (cifrato_->interno_oltre() || cifrato_->interno().troppo) return altrove();
            if (!cifrato_->interno_ok() || !cifrato_->interno().oggetto)
                return errore("vault/malformed");
            if (cifrato_->interno_difformi() != 0) return altrove();
            interno = &cifrato_->interno();
        }
        if (interno->troppo || interno->manifest.oltre) return altrove();
        if (interno->manifest.visto) out.manifest = std::move(interno->manifest.testo);
        for (const auto& d : store::schema::stores()) out.negozi.emplace(d.name, 0);
        for (const auto& [nome, n] : interno->negozi.conti) out.negozi[nome] = n;
        out.gym = interno->gym;
        out.soci = interno->soci;
        if (out.gym) {
            const auto tabelle = backup::export_tables();
            for (std::size_t t = 0; t < tabelle.size(); ++t)
                out.righe.emplace(tabelle[t].name, interno->righe[t]);
            out.righe.emplace("crm_settings", interno->righe.back());
        }
        out.esito = Lettura::Esito::letto;
        if (interno_usato) *interno_usato = interno;
        return out;
    }

  private:
    struct Parametri {
        bool validi = false, iterazioni_ok = false, sale_ok = false, iv_ok = false;
        std::uint32_t iterazioni = 0;
        util::Bytes sale, iv;
    };

    // The checks of the page's reader on `crypto`, in its order.
    static Parametri parametri_crypto(const std::optional<Json>& c) {
        Parametri out;
        if (!c || !c->is_object()) return out;
        auto salt = c->find("salt");
        auto iv = c->find("iv");
        auto it = c->find("iterations");
        if (salt == c->end() || !salt->is_string() || iv == c->end() || !iv->is_string() ||
            it == c->end() || !it->is_number())
            return out;
        out.validi = true;
        const double n = it->get<double>();
        out.iterazioni_ok = std::isfinite(n) && n == std::floor(n) && n >= 1 && n <= MAX_ITERAZIONI;
        if (!out.iterazioni_ok) return out;
        out.iterazioni = static_cast<std::uint32_t>(n);
        auto s = util::cifra::base64_come_atob(salt->get_ref<const std::string&>());
        out.sale_ok = s.has_value();
        if (!out.sale_ok) return out;
        out.sale = std::move(*s);
        auto v = util::cifra::base64_come_atob(iv->get_ref<const std::string&>());
        out.iv_ok = v.has_value() && !v->empty();
        if (out.iv_ok) out.iv = std::move(*v);
        return out;
    }

    // The key, when the passphrase and the parameters read so far allow decrypting.
    std::optional<Chiave> chiave() {
        if (frase_.empty() || !crypto_.visto) return std::nullopt;
        auto p = parametri_crypto(valore(crypto_));
        if (!p.validi || !p.iterazioni_ok || !p.sale_ok || !p.iv_ok) return std::nullopt;
        auto k = chiavi_.deriva(frase_, p.sale, p.iterazioni);
        if (!k) return std::nullopt;
        return Chiave{*k, std::move(p.iv)};
    }

    Raccolta* piccolo(std::string_view nome) {
        if (nome == "format") return &format_;
        if (nome == "schemaVersion") return &schema_;
        if (nome == "appVersion") return &app_;
        if (nome == "exportedAt") return &exported_;
        if (nome == "encrypted") return &encrypted_;
        if (nome == "crypto") return &crypto_;
        if (nome == "checksum") return &checksum_;
        return nullptr;
    }

    std::span<const std::uint8_t> frase_;
    const Connection* conn_;
    Chiavi& chiavi_;
    const Opzioni& opzioni_;
    std::size_t tetto_;
    Lettore lettore_;
    bool radice_oggetto_ = false, doppi_ = false, payload_doppio_ = false;
    std::set<std::string, std::less<>> nomi_;
    Raccolta format_{kPiccolo}, schema_{kPiccolo}, app_{kPiccolo}, exported_{kPiccolo},
        encrypted_{kPiccolo}, crypto_{kPiccolo}, checksum_{kPiccolo};
    bool payload_visto_ = false;
    Tipo payload_tipo_ = Tipo::letterale;
    std::optional<Interno> chiaro_;
    bool in_chiaro_ = false;
    std::uint64_t difformi_ = 0;
    bool canonico_ = false;
    Impronta impronta_;
    util::Digest digest_{};
    std::optional<Cifrato> cifrato_;
};

// The bytes of the file handed to the reader at once: each slice is inflated, read and its records
// imported before the next, and the progress told between two slices.
constexpr std::size_t kFetta = FETTA_LETTURA;

// Tells `avanzamento` how far the reading has come, by the bytes and by the time, as the restore's
// copy does (commands::Sostituzione): the bytes passed at the start of each slice; and while a
// slice takes long (a large record imported, a busy machine, a slow disk) a watcher of its own
// tells a figure within the slice every PASSO once nothing was told for FERMO: a quarter of what is
// left of it each time, so the bar moves and never reaches the slice's end before the slice is
// done. Before, the figure moved once per MiB of the file, which at a big gym (a MiB holds some 13
// MiB of text) stood still 1.3 s on a quiet machine and 10-16 s on a busy one. The callback is
// called from one thread at a time, the watcher's calls ending with the reading.
class Passi {
  public:
    static constexpr std::chrono::milliseconds PASSO{200};
    static constexpr std::chrono::milliseconds FERMO{300};

    explicit Passi(const Avanzamento& avanzamento) : avanzamento_(avanzamento) {
        if (avanzamento_) guardia_ = std::thread([this] { guarda(); });
    }
    ~Passi() {
        {
            std::lock_guard l(m_);
            finito_ = true;
        }
        cv_.notify_all();
        if (guardia_.joinable()) guardia_.join();
    }
    Passi(const Passi&) = delete;
    Passi& operator=(const Passi&) = delete;

    // The bytes before `da` are passed; those up to `a` are being read.
    void fetta(std::size_t da, std::size_t a) {
        if (!avanzamento_) return;
        std::lock_guard l(m_);
        fatto_ = std::max(fatto_, da);
        fine_ = std::max(fine_, a);
        dillo();
    }

  private:
    void dillo() {
        ultimo_ = std::chrono::steady_clock::now();
        avanzamento_(fatto_);
    }
    void guarda() {
        std::unique_lock l(m_);
        while (!cv_.wait_for(l, PASSO, [&] { return finito_; })) {
            if (std::chrono::steady_clock::now() - ultimo_ < FERMO) continue;
            if (fine_ > fatto_ + 1) fatto_ += std::max<std::size_t>(1, (fine_ - 1 - fatto_) / 4);
            try {
                dillo();
            } catch (...) {
            }
        }
    }

    const Avanzamento& avanzamento_;
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t fatto_ = 0, fine_ = 0;
    bool finito_ = false;
    std::chrono::steady_clock::time_point ultimo_ = std::chrono::steady_clock::now();
    std::thread guardia_;
};

// Feeds the file's text to the envelope's reader: inflated when it starts with the gzip magic.
// False when the text is not whole (bad gzip data, more than `tetto`, a read that failed) or not
// one JSON value.
bool leggi_testo(Fonte& file, Lettore& lettore, std::size_t tetto, const Avanzamento& avanzamento) {
    Testo testo(lettore, tetto);
    Passi passi(avanzamento);
    std::size_t at = 0;
    for (;;) {
        // The next piece may be slow to come (a slow disk): its bytes count from here.
        passi.fetta(at, std::min(at + kFetta, file.dimensione()));
        auto pezzo = file.prossimi();
        if (!pezzo) return false;
        if (pezzo->empty()) return testo.fine();
        for (std::size_t da = 0; da < pezzo->size(); da += kFetta) {
            const std::size_t n = std::min(kFetta, pezzo->size() - da);
            passi.fetta(at + da, at + da + n);
            if (!testo.dai({reinterpret_cast<const char*>(pezzo->data()) + da, n})) return false;
        }
        at += pezzo->size();
    }
}

// Reads the file; with `conn`, imports what it holds into the open transaction. `esito` gets the
// import's outcome when the file was read.
Lettura leggi_con(Fonte& file, std::span<const std::uint8_t> frase, const Opzioni& opzioni,
                  const Connection* conn, Ripristino* esito) {
    std::optional<Chiavi> proprie;
    Chiavi* chiavi = opzioni.chiavi ? opzioni.chiavi : &proprie.emplace();
    const std::size_t tetto = tetto_testo(file.dimensione());
    Busta busta(frase, conn, *chiavi, opzioni, tetto);
    const bool ok = leggi_testo(file, busta.lettore(), tetto, opzioni.avanzamento);
    Interno* interno = nullptr;
    Lettura out = busta.decidi(ok, &interno);
    if (out.esito != Lettura::Esito::letto || !conn || !esito || !interno) return out;
    // The stores' records first, as the page checked them before anything was written.
    if (auto r = interno->negozi.finisci(); !r) {
        esito->importazione = std::unexpected(std::move(r.error()));
        return out;
    }
    esito->importazione = Result<void>{};
    if (out.gym && interno->imp) {
        std::optional<Json> version;
        if (interno->versione.visto) version = valore(interno->versione);
        esito->importazione = interno->imp->finisci(version ? &*version : nullptr,
                                                    interno->tables_oggetto, opzioni.verifica);
        esito->ignorate = interno->imp->ignorate();
        esito->n_ignorate = interno->imp->n_ignorate();
        esito->tabelle_ignorate = interno->tabelle_ignorate;
        esito->righe_ignorate = interno->righe_ignorate;
    }
    return out;
}

// ---- Writing ------------------------------------------------------------------------------------

// Whether `testo` is one JSON object in the page's canonical form.
bool oggetto_canonico(std::string_view testo) {
    struct Radice final : Ascoltatore {
        bool oggetto = false;
        void inizio(const Posto& p) override {
            if (p.profondita == 0) oggetto = p.tipo == Tipo::oggetto;
        }
    } radice;
    Lettore l(radice);
    for (std::size_t at = 0; at < testo.size(); at += kLettura)
        if (!l.dai(testo.substr(at, kLettura))) return false;
    return l.fine() && radice.oggetto && l.difformi() == 0;
}

}  // namespace

Result<void> scrivi(const Connection& conn, const Intestazione& testa, std::string_view manifest,
                    std::string_view stores, std::span<const std::uint8_t> frase,
                    const Uscita& uscita, int livello, const Avanzamento& avanzamento,
                    const Rifiutato& rifiutato) {
    if (!oggetto_canonico(stores))
        return std::unexpected(CrmError::invalid_input("parte del backup non valida: stores"));
    return scrivi(
        conn, testa, manifest,
        [&](const Uscita& u, const Avanzamento&) -> Result<void> {
            for (std::size_t at = 0; at < stores.size(); at += kUscita)
                u(stores.substr(at, kUscita));
            return {};
        },
        frase, uscita, livello, avanzamento, rifiutato);
}

Result<void> scrivi(const Connection& conn, const Intestazione& testa, std::string_view manifest,
                    const ScriviNegozi& negozi, std::span<const std::uint8_t> frase,
                    const Uscita& uscita, int livello, const Avanzamento& avanzamento,
                    const Rifiutato& rifiutato) {
    if (!oggetto_canonico(manifest))
        return std::unexpected(CrmError::invalid_input("parte del backup non valida: manifest"));
    const bool cifra = !frase.empty();
    const int fili = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    // The file's gzip: of the payload's text, or, under a passphrase, of the ciphertext's base64,
    // which has no repeats worth looking for (Huffman coding alone).
    auto gz = util::gzip::CompressoreParallelo::crea(
        {.livello = livello, .fili = fili, .solo_huffman = cifra});
    if (!gz) return std::unexpected(CrmError("app/compressione", gz.error()));
    // Under a passphrase the payload's text is gzip'd before it is encrypted.
    std::optional<util::gzip::CompressoreParallelo> interno;
    if (cifra) {
        auto c = util::gzip::CompressoreParallelo::crea({.livello = livello, .fili = fili});
        if (!c) return std::unexpected(CrmError("app/compressione", c.error()));
        interno.emplace(std::move(*c));
    }
    std::string compresso;
    auto comprimi = [&](std::string_view v) {
        gz->dai(v, compresso);
        if (compresso.size() >= kUscita) {
            uscita(compresso);
            compresso.clear();
        }
    };
    std::string testo = R"({"format":)";
    util::json_flusso::scrivi_stringa(testo, FORMATO);
    testo += R"(,"schemaVersion":)" + std::to_string(cifra ? SCHEMA_CIFRATO : SCHEMA) +
             R"(,"appVersion":)";
    util::json_flusso::scrivi_stringa(testo, testa.app_version);
    testo += R"(,"exportedAt":)";
    util::json_flusso::scrivi_stringa(testo, testa.exported_at);

    util::cifra::Sha256 sha;
    std::optional<util::cifra::AesGcm> aes;
    util::cifra::Base64Scrittore b64;
    std::string stretto, cifrato, base64;
    if (!cifra) {
        testo += R"(,"encrypted":false,"payload":)";
    } else {
        auto sale = util::random_bytes(16);
        auto iv = util::random_bytes(12);
        if (!sale || !iv)
            return std::unexpected(CrmError("app/casuale", "generatore casuale non disponibile"));
        auto chiave = util::cifra::pbkdf2_sha256(frase, *sale, ITERAZIONI);
        if (chiave)
            aes = util::cifra::AesGcm::crea(util::cifra::AesGcm::Verso::cifra,
                                            std::span<const std::uint8_t, 32>(*chiave), *iv);
        if (!aes) return std::unexpected(CrmError("app/cifratura", "cifratura non disponibile"));
        testo += R"(,"encrypted":true,"crypto":{"algorithm":"AES-GCM","kdf":"PBKDF2-SHA256",)";
        testo += R"("iterations":)" + std::to_string(ITERAZIONI) + R"(,"salt":)";
        util::json_flusso::scrivi_stringa(testo, util::base64_encode(*sale));
        testo += R"(,"iv":)";
        util::json_flusso::scrivi_stringa(testo, util::base64_encode(*iv));
        testo += R"(},"payload":")";
    }
    comprimi(testo);

    // Bytes of ciphertext: hashed and compressed as their base64.
    auto cifrati = [&](std::string_view c) {
        base64.clear();
        b64.aggiungi(util::as_bytes(c), base64);
        sha.aggiungi(base64);
        comprimi(base64);
    };
    // The gzip'd payload, encrypted once a piece has gathered.
    auto stretti = [&](bool tutti) {
        if (stretto.empty() || (!tutti && stretto.size() < kUscita)) return;
        cifrato.clear();
        aes->aggiungi(util::as_bytes(stretto), cifrato);
        stretto.clear();
        cifrati(cifrato);
    };
    // The payload's text: hashed and compressed as it is, or compressed and encrypted first.
    auto payload = [&](std::string_view v) {
        if (!cifra) {
            sha.aggiungi(v);
            comprimi(v);
            return;
        }
        interno->dai(v, stretto);
        stretti(false);
    };
    std::size_t record = 0;
    payload(R"({"manifest":)");
    payload(manifest);
    payload(R"(,"stores":)");
    if (auto r = negozi(payload,
                        [&](std::size_t n) {
                            record = n;
                            if (avanzamento) avanzamento(record);
                        });
        !r)
        return r;
    payload(R"(,"crm":)");
    if (auto r = backup::scrivi_export(
            conn, payload,
            [&](std::size_t n) {
                if (avanzamento) avanzamento(record + n);
            },
            rifiutato);
        !r)
        return r;
    payload("}");
    if (cifra) {
        if (auto f = interno->fine(stretto); !f)
            return std::unexpected(CrmError("app/compressione", f.error()));
        stretti(true);
        cifrato.clear();
        aes->fine(cifrato);
        base64.clear();
        b64.aggiungi(util::as_bytes(cifrato), base64);
        b64.fine(base64);
        sha.aggiungi(base64);
        comprimi(base64);
        comprimi("\"");
    }
    testo = R"(,"checksum":"sha256:)" + util::hex_lower(sha.fine()) + "\"}";
    comprimi(testo);
    if (auto f = gz->fine(compresso); !f)
        return std::unexpected(CrmError("app/compressione", f.error()));
    uscita(compresso);
    return {};
}

// ---- Keys
// -----------------------------------------------------------------------------------------

Chiavi::Chiavi(std::chrono::steady_clock::duration durata, std::size_t quante)
    : durata_(durata),
      quante_(quante),
      pepe_(util::random_bytes(32).value_or(util::Bytes(32, 0))) {}

Chiavi::~Chiavi() {
    svuota();
}

util::Digest Chiavi::id(std::span<const std::uint8_t> frase, std::span<const std::uint8_t> sale,
                        std::uint32_t iterazioni) const {
    // Lengths first, so that no two inputs give the same bytes.
    std::string dati;
    for (std::size_t n : {frase.size(), sale.size(), std::size_t{iterazioni}}) {
        dati.append(std::to_string(n));
        dati.push_back(':');
    }
    dati.append(reinterpret_cast<const char*>(sale.data()), sale.size());
    dati.append(reinterpret_cast<const char*>(frase.data()), frase.size());
    const util::Digest d = util::hmac_sha256(pepe_, util::as_bytes(dati));
    std::fill(dati.begin(), dati.end(), '\0');
    return d;
}

void Chiavi::scadute(std::chrono::steady_clock::time_point adesso) {
    std::erase_if(voci_, [&](Voce& v) {
        if (adesso - v.quando < durata_) return false;
        v.chiave.fill(0);
        return true;
    });
}

std::optional<Chiavi::Chiave> Chiavi::deriva(std::span<const std::uint8_t> frase,
                                             std::span<const std::uint8_t> sale,
                                             std::uint32_t iterazioni) {
    const util::Digest cerca = id(frase, sale, iterazioni);
    {
        std::lock_guard lock(mutex_);
        scadute(std::chrono::steady_clock::now());
        for (const Voce& v : voci_)
            if (v.id == cerca) return v.chiave;
        ++derivazioni_;
    }
    // Derived outside the lock: a derivation may take seconds.
    auto k = util::cifra::pbkdf2_sha256(frase, sale, iterazioni);
    if (!k || quante_ == 0) return k;
    std::lock_guard lock(mutex_);
    if (voci_.size() >= quante_) {
        auto vecchia =
            std::min_element(voci_.begin(), voci_.end(),
                             [](const Voce& a, const Voce& b) { return a.quando < b.quando; });
        vecchia->chiave.fill(0);
        voci_.erase(vecchia);
    }
    voci_.push_back({cerca, *k, std::chrono::steady_clock::now()});
    return k;
}

std::uint64_t Chiavi::derivazioni() const {
    std::lock_guard lock(mutex_);
    return derivazioni_;
}

void Chiavi::svuota() {
    std::lock_guard lock(mutex_);
    for (Voce& v : voci_) v.chiave.fill(0);
    voci_.clear();
}

// ---- Reading and restoring
// ------------------------------------------------------------------------

std::size_t tetto_testo(std::size_t byte_file) {
    const std::size_t per_rapporto =
        byte_file > std::numeric_limits<std::size_t>::max() / RAPPORTO_TESTO
            ? std::numeric_limits<std::size_t>::max()
            : byte_file * RAPPORTO_TESTO;
    return std::max(MAX_TESTO, per_rapporto);
}

std::optional<std::span<const std::uint8_t>> FonteMemoria::prossimi() {
    const std::size_t n = std::min(kLettura, file_.size() - at_);
    auto out = file_.subspan(at_, n);
    at_ += n;
    return out;
}

Lettura leggi(Fonte& file, std::span<const std::uint8_t> frase, const Opzioni& opzioni) {
    return leggi_con(file, frase, opzioni, nullptr, nullptr);
}

Lettura leggi(std::span<const std::uint8_t> file, std::span<const std::uint8_t> frase,
              Chiavi* chiavi, const Avanzamento& avanzamento) {
    FonteMemoria f(file);
    return leggi(f, frase, {.chiavi = chiavi, .avanzamento = avanzamento});
}

Ripristino ripristina(const Connection& conn, Fonte& file, std::span<const std::uint8_t> frase,
                      const Opzioni& opzioni) {
    Ripristino out;
    auto r = store::sql::transazione(conn, [&](const Connection& c) -> Result<void> {
        out.lettura = leggi_con(file, frase, opzioni, &c, &out);
        if (out.lettura.esito != Lettura::Esito::letto)
            return std::unexpected(CrmError("backup/non-letto", ""));
        if (out.importazione) return *out.importazione;
        return {};
    });
    // A commit that fails is the import's failure.
    if (!r && out.lettura.esito == Lettura::Esito::letto && out.importazione && *out.importazione)
        out.importazione = std::unexpected(r.error());
    return out;
}

Ripristino ripristina(const Connection& conn, std::span<const std::uint8_t> file,
                      std::span<const std::uint8_t> frase, Chiavi* chiavi,
                      const Avanzamento& avanzamento) {
    FonteMemoria f(file);
    return ripristina(conn, f, frase, {.chiavi = chiavi, .avanzamento = avanzamento});
}

}  // namespace crm::backup_file
