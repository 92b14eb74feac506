/*
 * Exports the gym's data to a JSON document and restores it. The export goes out either as one
 * Json value (`crm_export`) or as text in pieces (`scrivi_export`), which can also report what a
 * restore would refuse. The restore runs through `Importatore`: rows arrive one at a time, the
 * first of them empties the old data, and `finisci` decides the outcome. Its state remembers the
 * first failure of each list, so the answer follows the import order whatever order the rows came
 * in. The column lists, the INSERT parameters and the failure slots share one table index, and the
 * whole restore needs an open transaction around it.
 */
#include "crm/backup.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "crm/dates.hpp"
#include "crm/judgement.hpp"
#include "crm/opening_judge.hpp"
#include "crm/query.hpp"
#include "crm/settings.hpp"
#include "crm/stored.hpp"
#include "util/json_flusso.hpp"
#include "util/utf8.hpp"

namespace crm::backup {

namespace {

using store::sql::Statement;
using store::sql::Value;

// The settings an export carries, in key order: all but the schema's version and the keys of the
// judgement of stored values (crm/opening_judge.hpp), which the import neither reads nor writes.
const std::string IMPOSTAZIONI_ESPORTATE = fmt::format(
    "SELECT key, value FROM crm_settings WHERE {} ORDER BY key", judgement::EXPORTED_SETTINGS);
// `inizia` spells the key 'stored_judged' inside its SQL text, and keeps that row while deleting
// 'stored_unread' with the rest. If either constant were renamed, that text would silently stop
// matching, so the build stops here instead.
static_assert(stored::JUDGED_KEY == "stored_judged" && stored::UNREAD_KEY == "stored_unread");
// The export's check measures against the judgement's limits while the import uses its own. Were
// they to differ, the check could pass a text or a number of settings that the restore then
// refuses.
static_assert(judgement::MAX_TEXT == MAX_TESTO_CAMPO &&
              judgement::MAX_SETTINGS == MAX_IMPOSTAZIONI);

// The exported tables, in export and insertion order; their columns are those crm::stored's table
// says travel, in its order.
constexpr std::string_view EXPORTED[] = {
    "plans",
    "members",
    "medical_certificates",
    "subscriptions",
    "subscription_suspensions",
    "crm_rooms",
    "crm_instructors",
    "crm_courses",
    "agenda_series",
    "agenda_exceptions",
    "crm_bookings",
    "crm_devices",
    "crm_visits",
};
constexpr std::size_t N_TABELLE = std::size(EXPORTED);

// Per exported table: its columns' names (what ExportTable shows) and kinds.
struct Tabella {
    std::vector<std::string_view> nomi;
    std::vector<const stored::Column*> colonne;
};
// Built once, on first use, by one loop that fills `nomi` and `colonne` together, so position c
// means the same column in both. The INSERT's column list comes from `nomi` and its parameters
// from `colonne`, so a change that breaks this pairing would store values under the wrong column.
// The pointers refer to the entries of `stored::columns()`, which therefore have to stay in place
// for the life of the program.
const std::array<Tabella, N_TABELLE>& tabelle() {
    static const auto t = [] {
        std::array<Tabella, N_TABELLE> out;
        for (std::size_t i = 0; i < N_TABELLE; ++i)
            for (const auto& c : stored::columns())
                if (c.table == EXPORTED[i] && c.travels) {
                    out[i].nomi.push_back(c.name);
                    out[i].colonne.push_back(&c);
                }
        return out;
    }();
    return t;
}

// Place i here is the same table as place i in EXPORTED, `tabelle()` and the importer's
// `inserimenti`; in `errori` and `numeri` it is 1 + i, because place 0 belongs to the settings.
// The exports rely on this when they turn an element's address into an index.
const std::array<ExportTable, N_TABELLE>& export_list() {
    static const auto t = [] {
        std::array<ExportTable, N_TABELLE> out;
        for (std::size_t i = 0; i < N_TABELLE; ++i) out[i] = {EXPORTED[i], tabelle()[i].nomi};
        return out;
    }();
    return t;
}

std::string join(std::span<const std::string_view> parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        out += parts[i];
    }
    return out;
}

using judgement::valid_utf8;

// A BLOB as the export writes it: its bytes as a text in a column of free text (their meaning),
// elsewhere its SQL literal X'..', which the restore refuses by name (crm/judgement.hpp).
std::string blob_as_text(sqlite3_stmt* h, int col, const stored::Column* k) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(h, col));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(h, col));
    // SQLite returns a null pointer for a BLOB of zero length; null plus 0 is a valid empty range,
    // so such a BLOB becomes an empty text.
    store::sql::Blob b{std::vector<std::uint8_t>(p, p + n)};
    if (!k) return valid_utf8(std::string(b.bytes.begin(), b.bytes.end()));
    // A BLOB is always received as a text.
    return valid_utf8(std::get<std::string>(judgement::received(*k, Value(std::move(b))).value));
}

// The storage class is asked for before a value is read, because SQLite leaves the type undefined
// once an accessor has converted the value. Each branch then uses the accessor of that class, and
// takes the byte count after the pointer, so a text with a NUL inside keeps its full length.
Json column_json(const Statement& st, int col, const stored::Column* k) {
    sqlite3_stmt* h = st.handle();
    switch (sqlite3_column_type(h, col)) {
        case SQLITE_INTEGER:
            return Json(static_cast<std::int64_t>(sqlite3_column_int64(h, col)));
        case SQLITE_FLOAT:
            return Json(sqlite3_column_double(h, col));
        case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(h, col));
            auto n = static_cast<std::size_t>(sqlite3_column_bytes(h, col));
            return Json(valid_utf8(std::string(p ? p : "", n)));
        }
        case SQLITE_BLOB:
            return Json(blob_as_text(h, col, k));
        default:
            return Json(nullptr);
    }
}

using query::lift;

// The unsigned case comes first because an unsigned number also answers yes to
// `is_number_integer`, and reading a huge one as signed could wrap it round. A null pointer, a
// text such as "2" and a fraction such as 2.0 are all unknown versions; the integers 1 to 4 are
// accepted.
bool versione_nota(const Json* version) {
    if (version && version->is_number_unsigned()) {
        const auto v = version->get<std::uint64_t>();
        return v >= 1 && v <= 4;
    }
    if (version && version->is_number_integer()) {
        const auto v = version->get<std::int64_t>();
        return v >= 1 && v <= 4;
    }
    return false;
}

// At most the first 200 bytes of a value's text in a message, not cutting a character ("…" after
// a cut).
// The first bytes of a text, at most `n`, not cutting a UTF-8 character.
std::string_view primi(std::string_view testo, std::size_t n) {
    // This early return also keeps `testo[n]` below within the text. The loop then steps back
    // while the first byte left out is a continuation byte: for "aé" (61 C3 A9) and n = 2, byte 2
    // is A9, so n becomes 1; byte 1 is C3, which starts a character, and the result is "a".
    if (testo.size() <= n) return testo;
    while (n > 0 && (static_cast<unsigned char>(testo[n]) & 0xC0) == 0x80) --n;
    return testo.substr(0, n);
}

// The settings keys an import restores.
bool impostazione_nota(std::string_view key) {
    using namespace settings;
    for (std::string_view k :
         {ENROLLMENT_FEE_CENTS, CHECKIN_PIN_ENABLED, CHECKIN_TABLET_ENABLED,
          CHECKIN_ATTENDANCE_ENABLED, CHECKIN_ATTENDANCE_SINCE, CHECKIN_PORT, STATIONS_ENABLED})
        if (k == key) return true;
    return false;
}

using judgement::too_long;
using judgement::with_row;

// The binary subtype of testo_oltre().
constexpr std::uint8_t OLTRE = 0x4F;

// Tells the marker of `testo_oltre` from the other binary value in use here, the shortened one of
// `valore_troncato`, which carries no subtype. The first means a text over the limit, the second a
// value that cannot be stored.
bool oltre(const Json* v) {
    return v && v->is_binary() && v->get_binary().has_subtype() &&
           v->get_binary().subtype() == OLTRE;
}

// A row that broke a constraint of the schema: which kind, in which table and row, and what
// SQLite names (the columns, or the check).
CrmError vincolo(const Connection& conn, std::string_view table, std::size_t riga) {
    // The code and the message are those of the connection's latest failed call, so this has to
    // run before anything else uses the connection. The extended code is needed because the plain
    // one says only that some constraint failed.
    sqlite3* db = conn.handle();
    const char* tipo = "";
    switch (sqlite3_extended_errcode(db)) {
        case SQLITE_CONSTRAINT_NOTNULL:
            tipo = "not null";
            break;
        case SQLITE_CONSTRAINT_CHECK:
            tipo = "check";
            break;
        case SQLITE_CONSTRAINT_FOREIGNKEY:
            tipo = "foreign key";
            break;
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
        case SQLITE_CONSTRAINT_ROWID:
            tipo = "unique";
            break;
        default:
            tipo = "dello schema";
    }
    return judgement::constraint(tipo, table, riga, sqlite3_errmsg(db));
}

CrmError non_elenco_di(std::string_view table) {
    return CrmError("crm/invalid-input", fmt::format("la tabella {} non e' un elenco", table),
                    Json{{"motivo", "non-elenco"}, {"tabella", table}});
}

CrmError versione_sconosciuta() {
    return CrmError("crm/invalid-input", "versione del backup CRM sconosciuta",
                    Json{{"motivo", "versione"}});
}

CrmError senza_tabelle() {
    return CrmError("crm/invalid-input", "backup CRM senza tabelle",
                    Json{{"motivo", "senza-tabelle"}});
}

// Checks the shape of the document before the importer touches any data, so an unknown version or
// missing tables leave the gym data alone. Then it feeds the settings and the tables in import
// order and stops at the first failure, since nothing later in that order could take its place.
// The failure itself comes back from `finisci`. The row pointers lead into `doc`, which outlives
// the loops.
Result<void> import_into(const Connection& conn, const Json& doc) {
    const Json* version = doc.is_object() && doc.contains("version") ? &doc["version"] : nullptr;
    if (!versione_nota(version)) return std::unexpected(versione_sconosciuta());
    auto it = doc.find("tables");
    if (it == doc.end() || !it->is_object()) return std::unexpected(senza_tabelle());
    const Json& tables = *it;

    Importatore imp(conn);
    if (auto settings = rows(tables, "crm_settings"); !settings) {
        imp.non_elenco("crm_settings");
    } else {
        for (const Json* el : *settings) {
            if (imp.fallito()) break;
            imp.impostazione(*el);
        }
    }
    for (std::size_t t = 0; t < N_TABELLE && !imp.fallito(); ++t) {
        auto list = rows(tables, export_list()[t].name);
        if (!list) {
            imp.non_elenco(export_list()[t].name);
            break;
        }
        for (const Json* row : *list) {
            if (imp.fallito()) break;
            imp.riga(t, *row);
        }
    }
    return imp.finisci(version, true);
}

// ---- Writing the export as text ----

constexpr std::size_t kPezzoTesto = 64 * 1024;

void testo_json(std::string& out, const char* p, std::size_t n) {
    // A null pointer counts as an empty text whatever `n` says. Text that is already valid goes
    // straight to the output, and only invalid text pays for a repaired copy.
    const std::string_view s(p ? p : "", p ? n : 0);
    if (util::utf8_valido(s))
        util::json_flusso::scrivi_stringa(out, s);
    else
        util::json_flusso::scrivi_stringa(out, valid_utf8(std::string(s)));
}

// Integers as the page prints the double nearest to them: exactly up to 2^53.
void intero_json(std::string& out, std::int64_t v) {
    // Beyond 2^53 a double no longer holds every integer. 9007199254740992 is still written digit
    // by digit, while 9007199254740993 goes through the double and comes out as the value of its
    // neighbour 9007199254740992. The 24 bytes are ample for the 16 digits and a sign, and
    // `to_chars` adds no terminator, hence the explicit end.
    constexpr std::int64_t esatto = std::int64_t{1} << 53;
    if (v >= -esatto && v <= esatto) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        (void)ec;
        out.append(buf, end);
        return;
    }
    util::json_flusso::scrivi_numero(out, static_cast<double>(v));
}

// The values of the current row of `h` (the export's statement of a table, columns in the order
// of `colonne`) as the one judgement of a restore judges them (crm/judgement.hpp): each one its
// restore would refuse told to `rifiutato` with the restore's error, and the row told to `tabella`
// (its references, its values in a unique index). A free text outside the table's indexes and
// references is only measured, never copied.
void controlla_riga(sqlite3_stmt* h, const std::vector<const stored::Column*>& colonne,
                    const std::vector<bool>& da_copiare, std::size_t riga,
                    judgement::Table& tabella, std::vector<Value>& valori,
                    std::vector<std::optional<Value>>& dopo,
                    const std::function<void(const CrmError&)>& rifiutato) {
    // Every exported table's first column is its id.
    std::optional<std::int64_t> id;
    // An id that is not an integer stays none in the refusals, and reaches `tabella` as 0.
    if (sqlite3_column_type(h, 0) == SQLITE_INTEGER) id = sqlite3_column_int64(h, 0);
    for (std::size_t c = 0; c < colonne.size(); ++c) {
        const stored::Column& k = *colonne[c];
        const int col = static_cast<int>(c);
        const int tipo = sqlite3_column_type(h, col);
        // `sqlite3_column_bytes` gives the length without copying the text out of SQLite, which
        // matters for long notes. In `dopo` an empty optional means the value was refused, while a
        // null Value only stands in for one that was accepted and that the table's check does not
        // read.
        if (tipo == SQLITE_TEXT && k.kind == stored::Kind::text && !da_copiare[c]) {
            valori[c] = Value(std::monostate{});
            const auto n = static_cast<std::size_t>(sqlite3_column_bytes(h, col));
            if (n > judgement::MAX_TEXT) {
                dopo[c].reset();
                rifiutato(with_row(too_long(k.table, k.name, riga, judgement::MAX_TEXT), riga, id));
            } else {
                dopo[c] = Value(std::monostate{});
            }
            continue;
        }
        switch (tipo) {
            case SQLITE_INTEGER:
                valori[c] = Value(static_cast<std::int64_t>(sqlite3_column_int64(h, col)));
                break;
            case SQLITE_FLOAT:
                valori[c] = Value(sqlite3_column_double(h, col));
                break;
            case SQLITE_TEXT: {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(h, col));
                valori[c] = Value(std::string(
                    p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(h, col))));
                break;
            }
            case SQLITE_BLOB: {
                const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(h, col));
                const auto n = static_cast<std::size_t>(sqlite3_column_bytes(h, col));
                valori[c] = Value(store::sql::Blob{std::vector<std::uint8_t>(p, p + n)});
                break;
            }
            default:
                valori[c] = Value(std::monostate{});
        }
        // What the table's check does not read is moved, not copied.
        const auto r = da_copiare[c] ? judgement::received(k, valori[c])
                                     : judgement::received(k, std::move(valori[c]));
        // The refusal below is built from `r`, so `r` has to stay intact after the judgement. An
        // accepted value that the table's check does not read is replaced by a null, so long texts
        // are not carried along.
        auto j = judgement::judge(k, r);
        if (!j.restored)
            rifiutato(judgement::refusal(k, r, riga, id));
        else if (!da_copiare[c])
            j.restored = Value(std::monostate{});
        dopo[c] = std::move(j.restored);
        // The value was moved into `received` above, and a moved-from Value has unspecified
        // content. It is set to null before `tabella.row` sees the array.
        if (!da_copiare[c]) valori[c] = Value(std::monostate{});
    }
    tabella.row(id.value_or(0), riga, valori, dopo);
}

// The text counterpart of `column_json`: the same choice by storage class, but written straight
// into `out`. The two have to change together, or the two forms of the export would give different
// values for the same row.
void colonna_testo(std::string& out, sqlite3_stmt* h, int col, const stored::Column* k) {
    switch (sqlite3_column_type(h, col)) {
        case SQLITE_INTEGER:
            intero_json(out, static_cast<std::int64_t>(sqlite3_column_int64(h, col)));
            break;
        case SQLITE_FLOAT:
            util::json_flusso::scrivi_numero(out, sqlite3_column_double(h, col));
            break;
        case SQLITE_TEXT:
            testo_json(out, reinterpret_cast<const char*>(sqlite3_column_text(h, col)),
                       static_cast<std::size_t>(sqlite3_column_bytes(h, col)));
            break;
        case SQLITE_BLOB:
            util::json_flusso::scrivi_stringa(out, blob_as_text(h, col, k));
            break;
        default:
            out += "null";
    }
}

}  // namespace

// ---- Importatore ----

struct Importatore::Stato {
    // Holds the connection by reference, so the connection has to outlive the importer. The
    // prepared statements below belong to that connection too.
    Stato(const Connection& c, std::size_t m) : conn(c), max_testo(m) {}
    const Connection& conn;
    std::size_t max_testo;
    // Set before the emptying is tried, so a start that failed is not tried again: later calls
    // just return whether `fatale` is empty.
    bool iniziato = false;
    std::optional<CrmError> fatale;  // ends everything (the gym data could not be emptied)
    // The first failure of "crm_settings" (0) and of each exported table (1 + its place).
    std::array<std::optional<CrmError>, 1 + N_TABELLE> errori;
    std::optional<Statement> impostazioni;
    std::array<std::optional<Statement>, N_TABELLE> inserimenti;
    std::array<std::size_t, 1 + N_TABELLE> numeri{};  // rows given so far, per list
    // Reused from row to row. The settings and the tables both clear it before filling it, and its
    // order has to match the placeholders ?1, ?2 and so on.
    std::vector<Value> params;
    // Holds distinct names up to MAX_IGNORATE, while `n_ignorate` counts every skipped row. Three
    // rows with the same unknown key give one name and a count of 3.
    std::vector<std::string> ignorate;
    std::int64_t n_ignorate = 0;

    // Empties the gym data, once, at the first row that needs it or at the latest in `finisci`.
    // The rows may come before the version is known, so the old data can already be gone when the
    // document is refused; only rolling back the caller's transaction brings it back.
    // `crm_station_requests` is emptied as well, though no export carries it, and so stays empty
    // after a restore.
    bool inizia() {
        if (iniziato) return !fatale;
        iniziato = true;
        auto fail = [&](CrmError e) {
            fatale = std::move(e);
            return false;
        };
        // With the checks deferred, rows can be deleted and inserted while their references are
        // still open. SQLite drops this setting at the end of the transaction, so it has to be set
        // inside the same transaction as the rows.
        if (auto r = lift(conn.exec("PRAGMA defer_foreign_keys = ON")); !r)
            return fail(std::move(r.error()));
        if (auto r = lift(conn.exec("DELETE FROM crm_station_requests")); !r)
            return fail(std::move(r.error()));
        for (auto t = export_list().rbegin(); t != export_list().rend(); ++t) {
            if (auto r = lift(conn.exec(fmt::format("DELETE FROM {}", t->name))); !r)
                return fail(std::move(r.error()));
        }
        // The schema's version stays, and so does the mark of the judgement of stored values
        // (crm/opening_judge.hpp): every value imported is judged. What the opening named goes.
        if (auto r = lift(conn.exec("DELETE FROM crm_settings WHERE key NOT IN "
                                    "('schema_version', 'stored_judged')"));
            !r)
            return fail(std::move(r.error()));
        return true;
    }

    // A failure of the list at `i`; a database that dropped the transaction ends everything.
    void errore(std::size_t i, CrmError e) {
        // On some failures, such as a full disk or an I/O error, SQLite may roll the transaction
        // back by itself. Any further INSERT would then be committed on its own, so the error is
        // copied to `fatale`, which makes `utile` refuse every later row.
        if (!conn.in_transaction()) {
            if (!fatale) fatale = e;
        }
        if (!errori[i]) errori[i] = std::move(e);
    }

    // Runs `st` with `params` for the row `numeri[i]` of `table`; false (and the failure kept)
    // when it fails.
    bool esegui(std::size_t i, std::string_view table, Statement& st) {
        // Binding works because the statement was reset after the previous success. After a
        // failure it is left as it is: the error is kept at `i`, `utile(i)` is false from then on,
        // and so this statement is not run again. A broken constraint is described at once, while
        // the connection still holds its message.
        if (auto r = lift(st.bind_all(params)); !r) return errore(i, std::move(r.error())), false;
        if (auto r = lift(st.run()); !r) {
            if (r.error().code == "db/constraint")
                return errore(i, vincolo(conn, table, numeri[i])), false;
            return errore(i, std::move(r.error())), false;
        }
        if (auto r = lift(st.reset()); !r) return errore(i, std::move(r.error())), false;
        return true;
    }

    // Whether the list at `i` still matters: a failure of a list imported before it (or of
    // itself) is the answer whatever comes.
    bool utile(std::size_t i) const {
        // Rows can arrive in another order than the import's: `scrivi_export` writes the tables
        // sorted by name. `finisci` reports the failure with the lowest place, so with a failure
        // at place 3 the rows of place 5 no longer matter, while those of place 2 still do,
        // because a failure there would become the answer.
        if (fatale || i >= errori.size()) return false;
        for (std::size_t k = 0; k <= i; ++k)
            if (errori[k]) return false;
        return true;
    }

    bool pronto(std::size_t i) { return inizia() && utile(i); }
};

Importatore::Importatore(const Connection& conn, std::size_t max_testo)
    : s_(std::make_unique<Stato>(conn, max_testo)) {}
// Defined here because `Stato` is complete only in this file, and the unique_ptr needs the
// complete type to delete it.
Importatore::~Importatore() = default;

// True once any list has failed. It is stricter than `serve`, which asks whether one list can
// still change the answer; a caller that feeds the tables out of import order needs `serve`, or it
// could stop before an earlier table's failure is found.
bool Importatore::fallito() const {
    if (s_->fatale) return true;
    for (const auto& e : s_->errori)
        if (e) return true;
    return false;
}

bool Importatore::serve(std::optional<std::size_t> t) const {
    return s_->utile(t ? 1 + *t : 0);
}

void Importatore::impostazione(const Json& el) {
    Stato& s = *s_;
    // Counted before anything is skipped, so the number named in an error is the row's place in
    // the list, starting from 1. The limit below therefore counts ignored rows and rows without a
    // usable key as well.
    const std::size_t riga = ++s.numeri[0];
    if (!s.pronto(0)) return;
    auto text_of = [&](const char* member) -> std::string {
        if (!el.is_object()) return {};
        auto m = el.find(member);
        return m != el.end() && m->is_string() ? m->get<std::string>() : std::string{};
    };
    if (riga > MAX_IMPOSTAZIONI) return s.errore(0, judgement::too_many_settings(MAX_IMPOSTAZIONI));
    std::string key = text_of("key");
    // A row that is not an object, or whose key is missing, empty or not a text, is passed over
    // without a word and is not counted among the ignored. The same goes for the keys this
    // database keeps for itself. Past this line `el` is known to be an object, which the search
    // for "value" below relies on.
    if (key.empty() || key == "schema_version" || stored::judge_key(key)) return;
    if (!impostazione_nota(key)) {
        // A newer or older program's setting: skipped, and named in the outcome.
        ++s.n_ignorate;
        std::string nome = util::citazione(key);
        if (s.ignorate.size() < MAX_IGNORATE &&
            std::find(s.ignorate.begin(), s.ignorate.end(), nome) == s.ignorate.end())
            s.ignorate.push_back(std::move(nome));
        return;
    }
    if (auto v = el.find("value"); v != el.end() && oltre(&*v))
        return s.errore(0, too_long("crm_settings", "value", riga, s.max_testo));
    // A value that is missing or not a text is stored as an empty text. The limit is in bytes, not
    // characters.
    std::string value = text_of("value");
    if (value.size() > s.max_testo)
        return s.errore(0, too_long("crm_settings", "value", riga, s.max_testo));
    // Every text is a setting's value: its reader (crm::settings) gives each one a meaning, the
    // default where the text does not parse, so it is kept as it is.
    if (!s.impostazioni) {
        auto st = lift(s.conn.prepare("INSERT INTO crm_settings (key, value) VALUES (?1, ?2)"));
        if (!st) return s.errore(0, std::move(st.error()));
        s.impostazioni.emplace(std::move(*st));
    }
    s.params.clear();
    s.params.emplace_back(std::move(key));
    s.params.emplace_back(std::move(value));
    s.esegui(0, "crm_settings", *s.impostazioni);
}

// Turns one row into the parameters of its table's INSERT, which is prepared at the table's first
// row and reused. Each column passes through `to_sql` and then the judgement, and the first column
// refused ends the row before anything is inserted. A place outside the tables is ignored.
void Importatore::riga(std::size_t t, const Json& row) {
    Stato& s = *s_;
    if (t >= N_TABELLE) return;
    const std::size_t numero = ++s.numeri[1 + t];
    if (!s.pronto(1 + t)) return;
    const ExportTable& tab = export_list()[t];
    if (!s.inserimenti[t]) {
        std::vector<std::string> ph = placeholders(tab.columns.size());
        std::vector<std::string_view> phv(ph.begin(), ph.end());
        auto st = lift(s.conn.prepare(fmt::format("INSERT INTO {} ({}) VALUES ({})", tab.name,
                                                  join(tab.columns), join(phv))));
        if (!st) return s.errore(1 + t, std::move(st.error()));
        s.inserimenti[t].emplace(std::move(*st));
    }
    s.params.clear();
    // A refused value is named by its row and, when the row has one, its id.
    std::optional<std::int64_t> id;
    if (row.is_object())
        if (auto i = row.find("id"); i != row.end() && i->is_number_integer())
            id = i->get<std::int64_t>();
    const auto rifiuta = [&](CrmError e) { s.errore(1 + t, with_row(std::move(e), numero, id)); };
    // Follows the column order of the INSERT prepared above, so the nth value pushed is the one
    // for ?n. A column the row lacks, or a row that is not an object, gives a null pointer, which
    // `to_sql` turns into the missing value for the judgement to decide on.
    for (const stored::Column* k : tabelle()[t].colonne) {
        const Json* v = nullptr;
        if (row.is_object()) {
            auto m = row.find(k->name);
            if (m != row.end()) v = &*m;
        }
        // Has to come before `to_sql`, which would refuse the marker as a binary value that cannot
        // be stored instead of saying that the text is too long.
        if (oltre(v)) return rifiuta(too_long(tab.name, k->name, numero, s.max_testo));
        auto sv = to_sql(tab.name, k->name, v);
        if (!sv) return rifiuta(std::move(sv.error()));
        // The one judgement (crm/judgement.hpp): the value in the program's form, the column's
        // missing value, or the refusal naming table, column and row.
        const judgement::Received r{stored::as_held(*k, std::move(*sv)), std::nullopt};
        auto j = judgement::judge(*k, r, s.max_testo);
        // Goes to `errore` directly rather than through `rifiuta`, since `refusal` is already
        // given the row and the id.
        if (!j.restored) return s.errore(1 + t, judgement::refusal(*k, r, numero, id, s.max_testo));
        s.params.push_back(std::move(*j.restored));
    }
    s.esegui(1 + t, tab.name, *s.inserimenti[t]);
}

// Only records the failure and empties nothing; a failure already kept for that list stays. A name
// that is neither the settings nor an exported table is ignored.
void Importatore::non_elenco(std::string_view table) {
    Stato& s = *s_;
    if (table == "crm_settings") {
        if (!s.errori[0]) s.errori[0] = non_elenco_di(table);
        return;
    }
    for (std::size_t t = 0; t < N_TABELLE; ++t) {
        if (export_list()[t].name == table && !s.errori[1 + t])
            s.errori[1 + t] = non_elenco_di(table);
    }
}

const std::vector<std::string>& Importatore::ignorate() const {
    return s_->ignorate;
}

std::int64_t Importatore::n_ignorate() const {
    return s_->n_ignorate;
}

namespace {

// SQLite's steps to check one reference of a row (a parent found by its key), a little above the
// 3.5 to 4.1 measured: a table's check is taken to be this far along while it runs, and reaches
// its end only when done.
constexpr std::uint64_t PASSI_PER_RIFERIMENTO = 4;
constexpr int PASSI = 20000;

// Tells `verifica` the references checked while a table's check runs, from SQLite's steps.
class Verificati {
  public:
    // SQLite keeps the address of this object and calls `passo` about every PASSI steps of
    // whatever statement runs on the connection. That is why the object cannot be copied, and why
    // the destructor has to remove the handler before the address dies.
    Verificati(const Connection& conn, const Importatore::Verifica& verifica)
        : conn_(conn), verifica_(verifica) {
        if (verifica_) sqlite3_progress_handler(conn_.handle(), PASSI, &Verificati::passo, this);
    }
    ~Verificati() {
        if (verifica_) sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr);
    }
    Verificati(const Verificati&) = delete;
    Verificati& operator=(const Verificati&) = delete;
    // A table of `quanti` references begins.
    void tabella(std::size_t quanti) {
        // `fine_tabella` has left `fatto_` at the end of the previous table, so this one starts
        // counting from there. `totale` has to be complete before the first table begins, since it
        // goes out with each report.
        inizio_ = fatto_;
        quanti_ = quanti;
        passi_ = 0;
    }
    void fine_tabella() { dillo(inizio_ + quanti_); }
    std::size_t totale = 0;

  private:
    // Estimates the progress from the steps run. For a table of 12000 references the calls give
    // 20000 / 4 = 5000, then 10000, then 15000, which is held at 11999; `fine_tabella` then
    // reports 12000.
    static int passo(void* p) {
        auto* self = static_cast<Verificati*>(p);
        self->passi_ += PASSI;
        const std::size_t dentro = static_cast<std::size_t>(self->passi_ / PASSI_PER_RIFERIMENTO);
        // Never the table's end before it is done.
        self->dillo(self->inizio_ + std::min(dentro, self->quanti_ > 0 ? self->quanti_ - 1 : 0));
        // Any other result would make SQLite interrupt the running check.
        return 0;
    }
    void dillo(std::size_t fatto) {
        // The maximum keeps the progress from going backwards. The call comes from inside SQLite's
        // C code, which an exception must not cross, so one thrown by `verifica` is dropped and
        // the check goes on.
        fatto_ = std::max(fatto_, fatto);
        try {
            verifica_(fatto_, totale);
        } catch (...) {
        }
    }
    const Connection& conn_;
    const Importatore::Verifica& verifica_;
    std::size_t inizio_ = 0, quanti_ = 0, fatto_ = 0;
    std::uint64_t passi_ = 0;
};

}  // namespace

Result<void> Importatore::finisci(const Json* version, bool tables_oggetto,
                                  const Verifica& verifica) {
    Stato& s = *s_;
    if (!versione_nota(version)) return std::unexpected(versione_sconosciuta());
    if (!tables_oggetto) return std::unexpected(senza_tabelle());
    // Called here too, so that a document without a single row still empties the old data.
    // Whenever `inizia` returns false `fatale` is set, so reading it is sound in both cases.
    if (!s.inizia() || s.fatale) return std::unexpected(*s.fatale);
    // From here the order of the checks is the order of the answer: the settings first, then the
    // tables in import order, and the references only once every row is in.
    if (s.errori[0]) return std::unexpected(*s.errori[0]);
    // Gives the check-in settings the document lacked their starting values. OR IGNORE relies on
    // `key` being unique, so a value just restored stays as it is.
    if (auto r = lift(
            s.conn.exec("INSERT OR IGNORE INTO crm_settings (key, value) VALUES "
                        "('checkin_pin_enabled', '1'), ('checkin_tablet_enabled', '0'), "
                        "('checkin_attendance_enabled', '0'), ('checkin_attendance_since', ''), "
                        "('checkin_port', '8787')"));
        !r)
        return r;
    for (std::size_t t = 0; t < N_TABELLE; ++t)
        if (s.errori[1 + t]) return std::unexpected(*s.errori[1 + t]);

    // A reference without its row: the first one named (table, row id, column and value), table
    // by table in the import's order (the rows' references are the work told to `verifica`).
    {
        // Without this check a missing parent would show up only at the commit, where SQLite says
        // that a foreign key failed but not which row. The progress handler lives as long as this
        // block.
        Verificati verificati(s.conn, verifica);
        std::array<std::size_t, N_TABELLE> riferimenti{};
        for (std::size_t t = 0; t < N_TABELLE; ++t) {
            auto n = lift(s.conn.scalar("SELECT count(*) FROM pragma_foreign_key_list(?1)",
                                        {Value(std::string(export_list()[t].name))}));
            if (!n) return std::unexpected(std::move(n.error()));
            const auto* k = *n ? std::get_if<std::int64_t>(&**n) : nullptr;
            // The work of a table is its references times its rows: 2 references and 300 rows make
            // 600. All rows given have been inserted by now, since any failure has already
            // returned.
            riferimenti[t] = k ? static_cast<std::size_t>(*k) * s.numeri[1 + t] : 0;
            verificati.totale += riferimenti[t];
        }
        // The check yields the row and the number of the broken reference, and the join turns that
        // number into the name of the column. LIMIT 1 ends the search at the first one found.
        auto st = lift(s.conn.prepare(
            "SELECT c.\"table\", c.rowid, l.\"from\" FROM pragma_foreign_key_check(?1) AS c "
            "JOIN pragma_foreign_key_list(c.\"table\") AS l ON l.id = c.fkid LIMIT 1"));
        if (!st) return std::unexpected(std::move(st.error()));
        bool trovato = false;
        for (std::size_t t = 0; t < N_TABELLE && !trovato; ++t) {
            // A table without references or without rows cannot hold a dangling one.
            if (riferimenti[t] == 0) continue;
            verificati.tabella(riferimenti[t]);
            const Value nome[] = {Value(std::string(export_list()[t].name))};
            if (auto b = lift(st->bind_all(nome)); !b) return std::unexpected(std::move(b.error()));
            auto riga = lift(st->step());
            if (!riga) return std::unexpected(std::move(riga.error()));
            // On a hit the statement stays on its row, because the columns are read below.
            // Otherwise it has to be reset, since SQLite refuses new bindings on a statement that
            // has been stepped and not reset.
            trovato = *riga;
            if (!trovato) {
                (void)st->reset();
                verificati.fine_tabella();
            }
        }
        if (trovato) {
            auto tabella = lift(st->get_text(0));
            auto colonna = lift(st->get_text(2));
            if (!tabella) return std::unexpected(std::move(tabella.error()));
            if (!colonna) return std::unexpected(std::move(colonna.error()));
            const Value id = st->get_value(1);
            // Names of tables and columns cannot be bound as parameters and go into the SQL text,
            // so the value is looked up only for a table of the export. Where it cannot be read as
            // an integer, the message carries an empty value.
            const bool nota = std::any_of(export_list().begin(), export_list().end(),
                                          [&](const ExportTable& e) { return e.name == *tabella; });
            std::string valore;
            if (nota) {
                auto v = lift(s.conn.scalar(
                    fmt::format("SELECT \"{}\" FROM \"{}\" WHERE rowid = ?1", *colonna, *tabella),
                    {id}));
                if (v && *v)
                    if (const auto* i = std::get_if<std::int64_t>(&**v))
                        valore = std::to_string(*i);
            }
            const auto* n = std::get_if<std::int64_t>(&id);
            // The rowid is NULL for a table declared WITHOUT ROWID, and the message then shows
            // "?".
            const std::string quale = n ? std::to_string(*n) : std::string("?");
            return std::unexpected(
                CrmError("crm/invalid-input",
                         fmt::format("riferimento senza destinazione in {}.{} (id {}): {}",
                                     *tabella, *colonna, quale, valore),
                         Json{{"motivo", "riferimento"},
                              {"tabella", *tabella},
                              {"colonna", *colonna},
                              {"id", quale},
                              {"valore", valore}}));
        }
    }
    return {};
}

std::span<const ExportTable> export_tables() {
    return export_list();
}

std::vector<std::string> placeholders(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 1; i <= n; ++i) out.push_back(fmt::format("?{}", i));
    return out;
}

// A table the document does not mention is an empty list, not a failure; only one that is present
// and not an array is refused. The pointers lead into `tables`, which has to outlive them
// unchanged.
Result<std::vector<const Json*>> rows(const Json& tables, std::string_view table) {
    std::vector<const Json*> out;
    auto it = tables.find(table);
    if (it == tables.end()) return out;
    if (!it->is_array()) return std::unexpected(non_elenco_di(table));
    out.reserve(it->size());
    for (const Json& el : *it) out.push_back(&el);
    return out;
}

// Accepts texts, integers that fit in 64 signed bits, and null. An unsigned number such as
// 9223372036854775808 is one too large: it matches the first number branch, returns nothing there
// and falls through to the refusal, as do booleans, fractions, arrays and objects.
Result<Value> to_sql(std::string_view table, std::string_view column, const Json* value) {
    if (!value || value->is_null()) {
        if (table == "crm_devices" && column == "kind") return Value(std::string("tablet"));
        return Value(std::monostate{});
    }
    if (value->is_string()) return Value(value->get<std::string>());
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Value(static_cast<std::int64_t>(u));
    } else if (value->is_number_integer()) {
        return Value(value->get<std::int64_t>());
    }
    std::string testo;
    // A binary value is a text already cut by `valore_troncato`, so its bytes are quoted as they
    // are, with the mark of the cut. Other values are dumped with invalid UTF-8 replaced, because
    // the default handling would throw.
    if (value->is_binary()) {
        const auto& b = value->get_binary();
        testo.assign(b.begin(), b.end());
        testo += "\u2026";
    } else {
        testo = util::citazione(value->dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    return std::unexpected(judgement::not_storable(table, column, testo));
}

// JSON text has no binary type, so nothing parsed from a document can be mistaken for this marker.
// The bytes stay empty: the message needs only the column and the limit.
Json testo_oltre() {
    return Json::binary({}, OLTRE);
}

Json valore_troncato(std::string_view inizio) {
    const std::string_view corto = primi(inizio, util::CITAZIONE_MASSIMA);
    return Json::binary(std::vector<std::uint8_t>(corto.begin(), corto.end()));
}

// Builds the whole document in memory, one statement for each table. Any statement that fails ends
// the export with its error, and no partial document is returned.
Result<Json> crm_export(const Connection& conn) {
    Json tables = Json::object();
    {
        auto st = lift(conn.prepare(IMPOSTAZIONI_ESPORTATE));
        if (!st) return std::unexpected(std::move(st.error()));
        Json list = Json::array();
        auto walked = query::each_row(*st, [&](query::Row&) {
            Json row = Json::object();
            // Both columns as text, whatever their storage class.
            for (int c = 0; c < 2; ++c) {
                auto p = reinterpret_cast<const char*>(sqlite3_column_text(st->handle(), c));
                auto n = static_cast<std::size_t>(sqlite3_column_bytes(st->handle(), c));
                row[c == 0 ? "key" : "value"] = valid_utf8(std::string(p ? p : "", n));
            }
            list.push_back(std::move(row));
        });
        if (!walked) return std::unexpected(std::move(walked.error()));
        tables["crm_settings"] = std::move(list);
    }
    for (const ExportTable& t : export_list()) {
        auto st = lift(
            conn.prepare(fmt::format("SELECT {} FROM {} ORDER BY id", join(t.columns), t.name)));
        if (!st) return std::unexpected(std::move(st.error()));
        Json list = Json::array();
        auto walked = query::each_row(*st, [&](query::Row&) {
            Json row = Json::object();
            // `t` has to stay a reference into `export_list()`: its distance from the start is the
            // index of the table in `tabelle()`, and column c of the statement is column c there.
            for (std::size_t c = 0; c < t.columns.size(); ++c)
                row.emplace(
                    std::string(t.columns[c]),
                    column_json(
                        *st, static_cast<int>(c),
                        tabelle()[static_cast<std::size_t>(&t - export_list().data())].colonne[c]));
            list.push_back(std::move(row));
        });
        if (!walked) return std::unexpected(std::move(walked.error()));
        tables[std::string(t.name)] = std::move(list);
    }
    Json doc = Json::object();
    doc["version"] = EXPORT_VERSION;
    doc["tables"] = std::move(tables);
    return doc;
}

// Writes the same content as `crm_export` without holding it all in memory. `rifiutato`, when
// given, hears of each value a restore would refuse, but the value is written all the same and the
// export goes on. "tables" comes before "version" in the text, so a reader that takes it piece by
// piece learns the version last; this is why `Importatore` takes it only in `finisci`.
Result<void> scrivi_export(const Connection& conn,
                           const std::function<void(std::string_view)>& scrivi,
                           const std::function<void(std::size_t)>& righe,
                           const std::function<void(const CrmError&)>& rifiutato) {
    std::string out;
    out.reserve(kPezzoTesto + 4096);
    std::size_t scritte = 0;
    // Runs after each whole row, so a piece can exceed 64 KiB by as much as that row. The view
    // given to `scrivi` is valid only during the call, because the buffer is then cleared and
    // reused. `righe` gets the running total over all the tables, and only when a piece leaves
    // here; the last piece is sent without it.
    auto forse_manda = [&] {
        ++scritte;
        if (out.size() >= kPezzoTesto) {
            scrivi(out);
            out.clear();
            if (righe) righe(scritte);
        }
    };
    const std::vector<const stored::Column*>* controllo = nullptr;
    // The tables in byte order of their names, "crm_settings" among them.
    std::vector<std::string_view> nomi{"crm_settings"};
    for (const ExportTable& t : export_list()) nomi.push_back(t.name);
    std::sort(nomi.begin(), nomi.end());

    out += R"({"tables":{)";
    bool prima_tabella = true;
    for (std::string_view nome : nomi) {
        if (!prima_tabella) out.push_back(',');
        prima_tabella = false;
        util::json_flusso::scrivi_stringa(out, nome);
        out += ":[";
        // Each row's members in byte order of the column names: the names as written, each with
        // its column's place in the statement.
        std::string sql;
        std::vector<std::pair<std::string, int>> colonne;
        if (nome == "crm_settings") {
            sql = IMPOSTAZIONI_ESPORTATE;
            colonne = {{R"("key":)", 0}, {R"("value":)", 1}};
        } else {
            const ExportTable& t =
                *std::find_if(export_list().begin(), export_list().end(),
                              [&](const ExportTable& e) { return e.name == nome; });
            sql = fmt::format("SELECT {} FROM {} ORDER BY id", join(t.columns), t.name);
            for (std::size_t c = 0; c < t.columns.size(); ++c) {
                std::string k;
                util::json_flusso::scrivi_stringa(k, t.columns[c]);
                k.push_back(':');
                colonne.emplace_back(std::move(k), static_cast<int>(c));
            }
            // Sorting the names as written gives the order of the bare names: the closing quote
            // sorts below letters, digits and the underscore, so a name comes before a longer one
            // that begins with it. The number beside each name still says where its value is in
            // the statement.
            std::sort(colonne.begin(), colonne.end());
            controllo = &tabelle()[static_cast<std::size_t>(&t - export_list().data())].colonne;
        }
        const bool impostazioni = nome == "crm_settings";
        // What a restore of this file refuses, by the judgement the opening judges by.
        std::optional<judgement::Table> tabella;
        std::vector<bool> da_copiare;
        std::vector<Value> valori;
        std::vector<std::optional<Value>> dopo;
        if (rifiutato && impostazioni) {
            if (auto r = judgement::settings(conn, [&](CrmError e) { rifiutato(e); }); !r) return r;
        } else if (rifiutato) {
            tabella.emplace(conn, nome, *controllo);
            tabella->name = [&](CrmError e) { rifiutato(e); };
            // The columns the table's check reads, for its references and unique indexes, need
            // their real values kept; `controlla_riga` may move or only measure the others.
            for (std::size_t c = 0; c < controllo->size(); ++c)
                da_copiare.push_back(tabella->reads(c));
            valori.resize(controllo->size());
            dopo.resize(controllo->size());
        }
        auto st = lift(conn.prepare(sql));
        if (!st) return std::unexpected(std::move(st.error()));
        sqlite3_stmt* h = st->handle();
        bool prima_riga = true;
        std::size_t riga = 0;
        auto walked = query::each_row(*st, [&](query::Row&) {
            ++riga;
            // The check reads the row before it is written. It uses the accessor of each value's
            // own storage class, so it converts nothing, and `colonna_testo` still finds the
            // original types.
            if (tabella)
                controlla_riga(h, *controllo, da_copiare, riga, *tabella, valori, dopo, rifiutato);
            if (!prima_riga) out.push_back(',');
            prima_riga = false;
            out.push_back('{');
            for (std::size_t k = 0; k < colonne.size(); ++k) {
                if (k) out.push_back(',');
                out += colonne[k].first;
                const int c = colonne[k].second;
                if (impostazioni) {
                    // Both columns as text, whatever their storage class.
                    auto p = reinterpret_cast<const char*>(sqlite3_column_text(h, c));
                    testo_json(out, p, static_cast<std::size_t>(sqlite3_column_bytes(h, c)));
                } else {
                    colonna_testo(out, h, c, (*controllo)[static_cast<std::size_t>(c)]);
                }
            }
            out.push_back('}');
            forse_manda();
        });
        if (!walked) return std::unexpected(std::move(walked.error()));
        // Comes after the last row, once the table's check has been told of all of them.
        if (tabella)
            if (auto r = tabella->end(); !r) return std::unexpected(std::move(r.error()));
        out.push_back(']');
    }
    out += "},\"version\":";
    out += std::to_string(EXPORT_VERSION);
    out.push_back('}');
    scrivi(out);
    return {};
}

// Runs the export twice: first to count the bytes, then to fill a buffer reserved at that size,
// which avoids the copies a growing vector would make. If the data changed between the two passes,
// the vector would simply grow. Running out of memory, in C++ or in SQLite, comes back as one and
// the same error.
Result<std::vector<std::uint8_t>> crm_export_testo(const Connection& conn) {
    const auto esaurita = [] { return std::unexpected(CrmError::out_of_memory()); };
    // SQLite out of memory (its page cache while the rows pass) is the same failure.
    const auto fallita = [&](CrmError e) -> Result<std::vector<std::uint8_t>> {
        // Either sign is enough: the connection's latest code, or an error message ending with
        // SQLite's own words for it.
        if (sqlite3_errcode(conn.handle()) == SQLITE_NOMEM ||
            e.message.ends_with(sqlite3_errstr(SQLITE_NOMEM)))
            return esaurita();
        return std::unexpected(std::move(e));
    };
    try {
        std::size_t byte = 0;
        if (auto r = scrivi_export(conn, [&](std::string_view v) { byte += v.size(); }); !r)
            return fallita(std::move(r.error()));
        std::vector<std::uint8_t> testo;
        testo.reserve(byte);
        auto r = scrivi_export(conn, [&](std::string_view v) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
            testo.insert(testo.end(), p, p + v.size());
        });
        if (!r) return fallita(std::move(r.error()));
        return testo;
    } catch (const std::bad_alloc&) {
        return esaurita();
    }
}

// The transaction is a requirement, not just a convenience: the deferred foreign keys last only as
// long as it does, and `errore` takes the lack of one as a sign that SQLite has dropped the work.
Result<void> crm_import(const Connection& conn, const Json& document) {
    return store::sql::transazione(
        conn, [&](const Connection& c) -> Result<void> { return import_into(c, document); });
}

}  // namespace crm::backup
