/*
 * Validates, stores, reads and searches gym members on a connection the caller owns. A form's text
 * passes through clean, then judge and the uniqueness checks, and only then reaches SQL; the
 * writers that answer a Member read the row back, so the caller sees what was stored. Rows become
 * members in from_row, which takes columns by place and turns values without meaning into missing
 * ones. The searches rely on an SQL function registered per connection and tracked in a
 * mutex-guarded set. No transaction is opened here: a check and the write after it hold together
 * only within the caller's.
 */
#include "crm/members.hpp"

#include <sqlite3.h>

#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "crm/answer.hpp"
#include "crm/query.hpp"
#include "crm/stored.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace crm::members {

namespace {

using query::lift;
using store::sql::opt;
using store::sql::Value;

// Bound by place in both create and Inserter::insert, fourteen values each: a column added or
// moved here has to be added or moved in both lists, or values land in the wrong columns.
constexpr std::string_view INSERT_SQL =
    "INSERT INTO members (first_name, last_name, birth_date, tax_code, sex, email, phone, street, "
    "postal_code, city, province, notes, athlete_key, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

// The text is built on the first call and kept. COLUMNS decides the places from_row reads, so the
// two change together.
const std::string& select_by_id() {
    static const std::string sql = fmt::format("SELECT {} FROM members WHERE id = ?1", COLUMNS);
    return sql;
}

// The trimmed text, or none when it is absent or empty after trimming.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
    // A field of blanks counts as not given: "  " becomes none and is stored as NULL, not as an
    // empty text.
    if (!v) return std::nullopt;
    auto t = util::unicode::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// None stays none, so it can wrap `trimmed` directly.
std::optional<std::string> upper(std::optional<std::string> v) {
    if (v) v = util::unicode::to_upper(*v);
    return v;
}

// ---- search_key ----

// Connections that carry the function. A connection leaves the set when SQLite drops the function,
// at the latest when the connection closes, so a later connection at the same address starts
// without it.
std::mutex registered_mutex;
// Every access takes registered_mutex, because searches on different connections may run on
// different threads. The pointers serve as keys and are not dereferenced through the set.
std::set<sqlite3*> registered;

// SQLite calls this with the user data given at registration, which is the connection's own
// handle. It takes the mutex itself, so no code holding that mutex may make a call that can drop
// the function.
void forget_connection(void* db) {
    std::lock_guard lock(registered_mutex);
    registered.erase(static_cast<sqlite3*>(db));
}

// The SQL side of util::unicode::search_key, run by SQLite for each value a query passes it. NULL
// gives NULL, so a query that wants a plain no-match for a missing column has to coalesce it
// first.
void search_key(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    // The text is asked for before its length: the call may convert the value to UTF-8, and only
    // afterwards does sqlite3_value_bytes count the bytes of that form.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (!text) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    const auto len = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    // SQLite calls this from C code, which an exception must not cross, so any failure becomes an
    // SQL error. SQLITE_TRANSIENT makes SQLite take its own copy, needed because `out` dies at the
    // end of this block.
    try {
        const std::string out = util::unicode::search_key(std::string_view(text, len));
        sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } catch (...) {
        sqlite3_result_error_nomem(ctx);
    }
}

// `text` escaped for LIKE ... ESCAPE '\' and wrapped in percent signs.
std::string like_pattern(std::string_view text) {
    // The text `5%_a` becomes `%5\%\_a%`, which finds those characters literally. Working byte by
    // byte is fine for UTF-8, since the three escaped characters are ASCII and never occur inside
    // a longer sequence. An empty text gives `%%`, which matches any text but not NULL.
    std::string out = "%";
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

}  // namespace

// ---- JSON ----

namespace {
// One body for both JSON types, so they can't drift apart; with ordered_json the keys come out in
// the order written here.
template <class J>
void write_Member(J& j, const Member& m) {
    j = J{{"id", m.id},
          {"firstName", m.first_name},
          {"lastName", m.last_name},
          {"birthDate", or_null<J>(m.birth_date)},
          {"taxCode", or_null<J>(m.tax_code)},
          {"sex", or_null<J>(m.sex)},
          {"email", or_null<J>(m.email)},
          {"phone", or_null<J>(m.phone)},
          {"street", or_null<J>(m.street)},
          {"postalCode", or_null<J>(m.postal_code)},
          {"city", or_null<J>(m.city)},
          {"province", or_null<J>(m.province)},
          {"notes", m.notes},
          {"athleteKey", or_null<J>(m.athlete_key)},
          {"createdAt", m.created_at},
          {"archivedAt", or_null<J>(m.archived_at)}};
    // The key is left out altogether when nothing was kept, so a reader has to treat its absence
    // as an empty list.
    if (!m.kept.empty()) j["kept"] = J(m.kept);
}
}  // namespace

void to_json(nlohmann::json& j, const Member& m) {
    write_Member(j, m);
}
void to_json(nlohmann::ordered_json& j, const Member& m) {
    write_Member(j, m);
}

namespace {
template <class J>
void write_MemberSummary(J& j, const MemberSummary& s) {
    j = J{{"id", s.id},
          {"firstName", s.first_name},
          {"lastName", s.last_name},
          {"phone", or_null<J>(s.phone)}};
}
}  // namespace

void to_json(nlohmann::json& j, const MemberSummary& s) {
    write_MemberSummary(j, s);
}
void to_json(nlohmann::ordered_json& j, const MemberSummary& s) {
    write_MemberSummary(j, s);
}

// ---- Errors ----

CrmError member_not_found() {
    return CrmError("crm/member-not-found", "iscritto inesistente");
}

CrmError member_archived() {
    return CrmError("crm/member-archived", "l'iscritto e' archiviato");
}

// ---- Cleaning ----

namespace {

// A C0 control character (U+0000 to U+001F); in a field of several lines, tab, line feed and
// carriage return are text.
bool controllo(std::string_view s, bool righe) {
    // The cast matters where char is signed: the bytes of an accented letter would be negative
    // there and pass for control characters. DEL (0x7F) is above the range and is let through.
    for (const char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20) continue;
        if (righe && (b == '\t' || b == '\n' || b == '\r')) continue;
        return true;
    }
    return false;
}

}  // namespace

// Turns raw form input into the form that is stored, or answers the first refusal met: empty
// names, control characters, date, sex, lengths. It reads no database and no clock, so tests
// needing either belong to judge and the ensure_ functions. The athlete key is not carried over:
// create and link_athlete treat it on their own.
Result<Clean> clean(const MemberInput& in) {
    Clean c;
    c.first_name = util::unicode::trim(in.first_name);
    c.last_name = util::unicode::trim(in.last_name);
    if (c.first_name.empty() || c.last_name.empty())
        return std::unexpected(CrmError::invalid_input("nome e cognome sono obbligatori"));
    // Control characters are no text (a UTF-16 file read as bytes gives names full of NULs).
    const std::pair<std::string_view, const std::optional<std::string>*> campi[] = {
        {"birthDate", &in.birth_date},
        {"taxCode", &in.tax_code},
        {"sex", &in.sex},
        {"email", &in.email},
        {"phone", &in.phone},
        {"street", &in.street},
        {"postalCode", &in.postal_code},
        {"city", &in.city},
        {"province", &in.province},
    };
    // The message names the field by its JSON key, the name the form knows, rather than by its
    // column.
    const auto rifiuta = [](std::string_view campo) {
        return std::unexpected(CrmError::invalid_input(
            fmt::format("carattere di controllo non ammesso in {}", campo)));
    };
    // The raw input is tested, not the trimmed copy, so a control character at the very end of a
    // name refuses it too. Only the notes may hold tabs and line ends.
    if (controllo(in.first_name, false)) return rifiuta("firstName");
    if (controllo(in.last_name, false)) return rifiuta("lastName");
    for (const auto& [campo, valore] : campi)
        if (*valore && controllo(**valore, false)) return rifiuta(campo);
    if (controllo(in.notes, true)) return rifiuta("notes");

    c.birth_date = trimmed(in.birth_date);
    // The parse only judges: what is kept is the trimmed text, not a date rebuilt from it.
    if (c.birth_date) {
        if (auto d = parse_date("birthDate", *c.birth_date); !d)
            return std::unexpected(std::move(d.error()));
    }

    // Upper case comes before the comparison, so " m " is accepted and stored as "M". A blank
    // choice has already become none and skips the test.
    c.sex = upper(trimmed(in.sex));
    if (c.sex && *c.sex != "M" && *c.sex != "F" && *c.sex != "X")
        return std::unexpected(
            CrmError::invalid_input("sesso non valido: " + util::citazione(*c.sex)));

    // The stored code is upper case because ensure_tax_code_free compares exactly: two spellings
    // that differ in case have to meet as one code.
    c.tax_code = upper(trimmed(in.tax_code));
    c.email = trimmed(in.email);
    c.phone = trimmed(in.phone);
    c.street = trimmed(in.street);
    c.postal_code = trimmed(in.postal_code);
    c.city = trimmed(in.city);
    c.province = upper(trimmed(in.province));
    // Unlike the optional fields, blank notes stay an empty text and never become none.
    c.notes = util::unicode::trim(in.notes);

    // Every text within its length, measured as it is stored.
    const std::pair<std::string_view, const std::optional<std::string>*> brevi[] = {
        {"taxCode", &c.tax_code},
        {"email", &c.email},
        {"phone", &c.phone},
        {"street", &c.street},
        {"postalCode", &c.postal_code},
        {"city", &c.city},
        {"province", &c.province},
    };
    // Once one measure fails the later ones are skipped, so `misura` ends up holding the first
    // field that is too long. Upper-casing can lengthen a text, which is why this waits until
    // every field has its final form.
    auto misura = check_length("firstName", c.first_name, TEXT_MAX);
    if (misura) misura = check_length("lastName", c.last_name, TEXT_MAX);
    for (const auto& [campo, valore] : brevi)
        if (misura && *valore) misura = check_length(campo, **valore, TEXT_MAX);
    if (misura) misura = check_length("notes", c.notes, NOTES_MAX);
    if (!misura) return std::unexpected(std::move(misura.error()));
    return c;
}

// The whole input is cleaned, not just these four fields, so a bad e-mail or overlong notes also
// leave the input without an identity.
Result<Identity> identity(const MemberInput& input) {
    auto c = clean(input);
    if (!c) return std::unexpected(std::move(c.error()));
    return Identity{std::move(c->first_name), std::move(c->last_name), std::move(c->birth_date),
                    std::move(c->tax_code)};
}

// ---- Reading ----

Result<Member> from_row(const Statement& st, int f) {
    // The statement must already stand on a row. `f` is the place of the member's id, which lets a
    // join put other columns before the member's: with f = 3 the first name is read at 4 and
    // archived_at at 18.
    Member m;
    const auto text = [&](int col, std::string& out) -> Result<void> {
        auto v = lift(query::text_of(st, f + col));
        if (!v) return std::unexpected(std::move(v.error()));
        out = std::move(*v);
        return {};
    };
    const auto opt_text = [&](int col, std::optional<std::string>& out) -> Result<void> {
        auto v = lift(query::opt_text_of(st, f + col));
        if (!v) return std::unexpected(std::move(v.error()));
        out = std::move(*v);
        return {};
    };
    auto id = lift(query::int_of(st, f));
    if (!id) return std::unexpected(std::move(id.error()));
    m.id = *id;
    // A braced list is evaluated left to right and in full, so every column is read even after one
    // fails, and the loop then answers the first error. The fields are filled by the calls
    // themselves; the list holds only their results.
    for (auto r :
         {text(1, m.first_name), text(2, m.last_name), opt_text(3, m.birth_date),
          opt_text(4, m.tax_code), opt_text(5, m.sex), opt_text(6, m.email), opt_text(7, m.phone),
          opt_text(8, m.street), opt_text(9, m.postal_code), opt_text(10, m.city),
          opt_text(11, m.province), text(12, m.notes), opt_text(13, m.athlete_key),
          text(14, m.created_at), opt_text(15, m.archived_at)}) {
        if (!r) return std::unexpected(std::move(r.error()));
    }
    // As the judge of each kind reads them: what has no meaning reads as missing (an instant as
    // one no one can read, which keeps an archived member archived), its stored text kept for the
    // form.
    stored::keep_if(m.kept, "birthDate", stored::of("members", "birth_date"), m.birth_date);
    // Both keep_if calls have to come before the assignments below, which replace the raw text
    // with its reading: afterwards a value without meaning would be gone.
    stored::keep_if(m.kept, "sex", stored::of("members", "sex"), m.sex);
    m.birth_date = stored::date_text(m.birth_date);
    m.sex = stored::choice(stored::of("members", "sex"), m.sex);
    // The dereference needs stamp_text to answer a text for every text it is given, an unreadable
    // one included.
    m.created_at = *stored::stamp_text(std::move(m.created_at));
    m.archived_at = stored::stamp_text(std::move(m.archived_at));
    return m;
}

namespace {
// The member of `id` through `sql`, a select of COLUMNS or LIST_COLUMNS by id.
Result<Member> one(const Connection& conn, const std::string& sql, std::int64_t id) {
    auto st = query::prepare(conn, sql, {Value(id)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    // No row is an error here, so the functions that call get first also use it as their test that
    // the member exists.
    if (!*row) return std::unexpected(member_not_found());
    return from_row(*st);
}
}  // namespace

// Reads the columns in full, whatever their length, and finds archived members as well as active
// ones.
Result<Member> get(const Connection& conn, std::int64_t id) {
    return one(conn, select_by_id(), id);
}

Result<Member> get_listed(const Connection& conn, std::int64_t id) {
    // The same reader serves both column lists, so LIST_COLUMNS must keep each value at the place
    // it has in COLUMNS.
    static const std::string sql =
        fmt::format("SELECT {} FROM members WHERE id = ?1", LIST_COLUMNS);
    return one(conn, sql, id);
}

Result<bool> archived(const Connection& conn, std::int64_t id) {
    // Only the presence of archived_at is tested, in SQL: a member whose stored instant can't be
    // read still counts as archived, in agreement with from_row.
    auto st = query::prepare(conn, "SELECT archived_at IS NOT NULL FROM members WHERE id = ?1",
                             {Value(id)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(member_not_found());
    auto a = lift(query::int_of(*st, 0));
    if (!a) return std::unexpected(std::move(a.error()));
    return *a != 0;
}

// A missing member and an archived one give different errors, and the missing one is found first
// because `archived` already fails on it.
Result<void> ensure_active(const Connection& conn, std::int64_t id) {
    auto a = archived(conn, id);
    if (!a) return std::unexpected(std::move(a.error()));
    if (*a) return std::unexpected(member_archived());
    return {};
}

Result<MemberSummary> summary(const Connection& conn, std::int64_t id) {
    static const std::string sql =
        fmt::format("SELECT {} FROM members WHERE id = ?1", SUMMARY_COLUMNS);
    auto st = query::prepare(conn, sql, {Value(id)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(member_not_found());
    query::Row r(*st);
    // The braces read the columns left to right, in the order of SUMMARY_COLUMNS. The reads return
    // plain values, so a failed one shows only in r.error(), which has to be asked before the
    // summary is used.
    MemberSummary m{r.integer(0), r.text(1), r.text(2), r.opt_text(3)};
    if (r.error()) return std::unexpected(*r.error());
    return m;
}

// No member with that key is an ordinary answer, an empty optional, unlike in get. Archived
// members are found too, as the query doesn't filter them.
Result<std::optional<Member>> find_by_athlete(const Connection& conn,
                                              std::string_view athlete_key) {
    static const std::string sql =
        fmt::format("SELECT {} FROM members WHERE athlete_key = ?1", COLUMNS);
    auto st = query::prepare(conn, sql, {Value(std::string(athlete_key))});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Member>{};
    auto m = from_row(*st);
    if (!m) return std::unexpected(std::move(m.error()));
    return std::optional<Member>(std::move(*m));
}

// Archived members are left out, so a caller looking up an id taken from older data must be ready
// not to find it.
Result<std::map<std::int64_t, MemberSummary>> summaries(const Connection& conn) {
    static const std::string sql =
        fmt::format("SELECT {} FROM members WHERE archived_at IS NULL", SUMMARY_COLUMNS);
    auto st = query::prepare(conn, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    std::map<std::int64_t, MemberSummary> out;
    auto walked = query::each_row(*st, [&](query::Row& row) {
        MemberSummary m{row.integer(0), row.text(1), row.text(2), row.opt_text(3)};
        // Passing m.id beside std::move(m) is fine: the move is only a cast until the map builds
        // its entry, and an integer keeps its value when moved from.
        out.emplace(m.id, std::move(m));
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

namespace {
template <class J>
void write_Apart(J& j, const Apart& a) {
    j = J{{"id", a.id},
          {"birthDate", or_null<J>(a.birth_date)},
          {"phone", or_null<J>(a.phone)},
          {"taxCode", or_null<J>(a.tax_code)},
          {"email", or_null<J>(a.email)}};
}
}  // namespace

void to_json(nlohmann::json& j, const Apart& a) {
    write_Apart(j, a);
}
void to_json(nlohmann::ordered_json& j, const Apart& a) {
    write_Apart(j, a);
}

// The ids travel as one JSON parameter, so SQLite's limit on the number of parameters doesn't
// bound the list. The answer follows the ids' own order, not the order asked; a repeated id gives
// one row and an unknown id gives none, so callers should match by id and not by position.
Result<std::vector<Apart>> apart(const Connection& conn, std::span<const std::int64_t> ids) {
    static const std::string sql =
        "SELECT id, substr(birth_date, 1, 200), list_phone, list_tax_code, list_email "
        "FROM members WHERE id IN (SELECT value FROM json_each(?1)) ORDER BY id";
    std::vector<Apart> out;
    // Without ids no statement is prepared, and the empty list is the answer.
    if (ids.empty()) return out;
    auto st = query::prepare(conn, sql, {query::id_list(ids)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto walked = query::each_row(*st, [&](query::Row& row) {
        Apart a{row.integer(0), row.opt_text(1), row.opt_text(2), row.opt_text(3), row.opt_text(4)};
        // A stored date without a meaning reads as missing here as well, but Apart has no place
        // for its raw text.
        a.birth_date = stored::date_text(a.birth_date);
        out.push_back(std::move(a));
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

// ---- Search ----

Result<void> register_functions(const Connection& conn) {
    sqlite3* db = conn.handle();
    {
        std::lock_guard lock(registered_mutex);
        // Every search comes through here, so the usual case is a lookup that ends at this line.
        if (registered.contains(db)) return {};
    }
    // Not under the lock: a failed registration calls forget_connection at once.
    const int rc = sqlite3_create_function_v2(db, "search_key", 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                              db, search_key, nullptr, nullptr, forget_connection);
    if (rc != SQLITE_OK) return std::unexpected(CrmError(store::StoreError::from_sqlite(db, rc)));
    std::lock_guard lock(registered_mutex);
    // Added only after success. If two calls for one connection both pass the test above, the
    // second registration makes SQLite drop the first, which takes the handle out of the set, and
    // this insert puts it back.
    registered.insert(db);
    return {};
}

namespace {

// The search's statement reading `columns`: stored names and tax codes get the same search key as
// the typed text, so case and accents fold alike on both sides ("nunez" finds "Ñúñez"). A text
// found in a first or last name is also found in the two joined names, so those two are the only
// name tests. The search looks in what the list shows, the texts' list copies (their first
// TEXT_MAX characters), and orders by them: a restored name of megabytes is neither read, nor held
// by the sorter once per member found, nor folded whole for every search.
std::string search_sql(std::string_view columns) {
    // ?1 is the folded text, empty for everyone; ?2 its LIKE pattern; ?3 lets archived members in;
    // ?4 other than 0 keeps only those without an athlete; ?5 is the limit. Joining the names both
    // ways lets "rossi mario" and "mario rossi" find the same person. The id ends the ordering, so
    // members with equal names keep a fixed order from one search to the next.
    return fmt::format(
        "SELECT {} FROM members WHERE (?1 = '' "
        "OR search_key(list_first_name || ' ' || list_last_name) LIKE ?2 ESCAPE '\\' "
        "OR search_key(list_last_name || ' ' || list_first_name) LIKE ?2 ESCAPE '\\' "
        "OR search_key(coalesce(list_tax_code, '')) LIKE ?2 ESCAPE '\\' "
        "OR coalesce(list_phone, '') LIKE ?2 ESCAPE '\\') "
        "AND (?3 OR archived_at IS NULL) AND (?4 = 0 OR list_athlete_key IS NULL) "
        "ORDER BY list_last_name COLLATE NOCASE, list_first_name COLLATE NOCASE, id LIMIT ?5",
        columns);
}

// Every member the search finds, made by `make(st)` (a Result of T) in the search's order.
template <class T, class Make>
Result<std::vector<T>> search_with(const Connection& conn, const std::string& sql,
                                   std::string_view text, bool include_archived,
                                   const SearchFilter& filter, Make make) {
    // The search field takes a one-line text, as long as the names it looks in: a longer one is
    // refused as input here, before SQLite's own bound on LIKE patterns answers an I/O error.
    const std::string_view trimmed = util::unicode::trim(text);
    if (auto r = check_length("text", trimmed, TEXT_MAX); !r)
        return std::unexpected(std::move(r.error()));
    // This has to precede the prepare: SQLite resolves function names when it compiles a
    // statement, and would refuse one naming an unknown search_key.
    if (auto r = register_functions(conn); !r) return std::unexpected(std::move(r.error()));
    std::string needle = util::unicode::search_key(trimmed);
    // The pattern is built from the folded text, so the escapes are added last and folding can't
    // alter them. It also has to be made before `needle` is moved into the parameters.
    std::string pattern = like_pattern(needle);
    auto st = query::prepare(conn, sql,
                             {Value(std::move(needle)), Value(std::move(pattern)),
                              Value(std::int64_t{include_archived ? 1 : 0}),
                              Value(std::int64_t{filter.unlinked ? 1 : 0}), Value(filter.limit)});
    if (!st) return std::unexpected(std::move(st.error()));
    // Room for every member up front: growing a vector of large records row by row costs more
    // than the query itself on long lists, while capacity that is never touched costs nothing but
    // address space.
    auto total = lift(conn.scalar("SELECT count(*) FROM members"));
    if (!total) return std::unexpected(std::move(total.error()));
    std::vector<T> out;
    if (*total && std::holds_alternative<std::int64_t>(**total)) {
        // The count is an upper bound, since it ignores the text and the filters. With 500
        // members, a limit of 50 reserves 50 places and a limit of -1 reserves 500, because SQLite
        // takes a negative LIMIT as none.
        std::int64_t room = std::get<std::int64_t>(**total);
        if (filter.limit >= 0) room = std::min(room, filter.limit);
        // The lower bound of 0 guards the cast, as a negative number would turn into an enormous
        // size.
        out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
    }
    auto walked = query::each_row(*st, [&](query::Row&) -> Result<void> {
        // The record is read from the statement itself and not from the row handed in, because
        // from_row works on a Statement and needs its column places.
        auto m = make(*st);
        if (!m) return std::unexpected(std::move(m.error()));
        out.push_back(std::move(*m));
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

}  // namespace

Result<std::vector<Member>> search(const Connection& conn, std::string_view text,
                                   bool include_archived, const SearchFilter& filter) {
    // Each of the two searches keeps its own text, built once: a static inside the shared template
    // would have to tell the column lists apart.
    static const std::string sql = search_sql(LIST_COLUMNS);
    return search_with<Member>(conn, sql, text, include_archived, filter,
                               [](const Statement& st) { return from_row(st); });
}

Result<std::vector<MemberSummary>> search_summaries(const Connection& conn, std::string_view text,
                                                    bool include_archived,
                                                    const SearchFilter& filter) {
    // The conditions and the order are those of `search`, so both give the same members in the
    // same sequence; only the columns read differ.
    static const std::string sql = search_sql(SUMMARY_COLUMNS);
    return search_with<MemberSummary>(
        conn, sql, text, include_archived, filter,
        [](const Statement& st) -> Result<MemberSummary> {
            query::Row row(st);
            MemberSummary m{row.integer(0), row.text(1), row.text(2), row.opt_text(3)};
            if (row.error()) return std::unexpected(*row.error());
            return m;
        });
}

// ---- Checks ----

Result<void> ensure_tax_code_free(const Connection& conn,
                                  const std::optional<std::string>& tax_code,
                                  std::optional<std::int64_t> except) {
    // Members without a tax code never conflict with each other.
    if (!tax_code) return {};
    // IS NOT also compares NULL: without `except` the test is "id IS NOT NULL", true for every
    // member, while with 7 member 7's own code is no conflict. Archived members count as holders
    // too. The text is compared as given, so it has to come from clean.
    auto taken = query::any_row(conn, "SELECT id FROM members WHERE tax_code = ?1 AND id IS NOT ?2",
                                {Value(*tax_code), opt(except)});
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken)
        return std::unexpected(CrmError(
            "crm/tax-code-taken", "codice fiscale gia' presente: " + util::citazione(*tax_code)));
    return {};
}

Result<void> ensure_athlete_free(const Connection& conn, std::string_view athlete_key,
                                 std::optional<std::int64_t> except) {
    // Works as the tax code's test does, with `except` empty for a new member. The key is compared
    // exactly, so callers trim it first.
    auto taken =
        query::any_row(conn, "SELECT id FROM members WHERE athlete_key = ?1 AND id IS NOT ?2",
                       {Value(std::string(athlete_key)), opt(except)});
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken)
        return std::unexpected(CrmError(
            "crm/athlete-linked", fmt::format("l'atleta {} e' gia' collegato a un altro iscritto",
                                              util::citazione(athlete_key))));
    return {};
}

// ---- Writing ----

std::optional<Date> day_of(std::string_view now) {
    // Only the first ten characters are read: "2024-05-01T10:30:00Z" gives 2024-05-01. A text that
    // is shorter or no date gives none, and judge then leaves out its test against the future.
    if (now.size() < 10) return std::nullopt;
    auto d = Date::parse(now.substr(0, 10));
    if (!d) return std::nullopt;
    return *d;
}

bool is_phone(std::string_view text) {
    std::size_t i = 0;
    // A plus is accepted in first place only, and is not counted in the length; anywhere else it
    // falls to the refusal below.
    if (!text.empty() && text[0] == '+') i = 1;
    std::size_t digits = 0;
    std::size_t length = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= '0' && b <= '9') {
            ++digits;
        } else if (b < 0x80) {
            // These separators add to the length but not to the digits. Any other ASCII character,
            // letters included, refuses the text at once.
            if (b != ' ' && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != '\v' &&
                b != '-' && b != '.' && b != '/' && b != '(' && b != ')')
                return false;
        } else {
            // A blank beyond ASCII (no-break and the other Unicode spaces) counts as a blank.
            char32_t cp = 0;
            std::size_t n = 0;
            // The lead byte tells how many bytes follow and gives the first bits. A no-break
            // space, C2 A0, has n = 1 and starts cp at 2; the loop below makes it (2 << 6) | 0x20
            // = 0xA0, which is white space.
            if ((b & 0xE0) == 0xC0) {
                cp = b & 0x1F;
                n = 1;
            } else if ((b & 0xF0) == 0xE0) {
                cp = b & 0x0F;
                n = 2;
            } else if ((b & 0xF8) == 0xF0) {
                cp = b & 0x07;
                n = 3;
            } else {
                // A continuation byte with no lead before it, or a byte that starts no sequence of
                // up to four.
                return false;
            }
            for (std::size_t k = 1; k <= n; ++k) {
                // A sequence cut off by the end of the text is refused here, before the read that
                // would go past it.
                if (i + k >= text.size()) return false;
                const auto cb = static_cast<unsigned char>(text[i + k]);
                if ((cb & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (cb & 0x3F);
            }
            if (!util::unicode::is_white_space(cp)) return false;
            // Skips the continuation bytes; the increment at the loop's end passes the lead byte.
            // The whole character thus adds one to the length.
            i += n;
        }
        ++length;
        ++i;
    }
    // Digits are what decides in practice: "12-34-56" has 8 characters and 6 digits and passes,
    // "(12) 345" also has 8 characters but only 5 digits and fails.
    return length >= 6 && digits >= 6;
}

// The tests that need the day or the member's earlier values. `stored` is null for a new member;
// in an update, a value equal to the stored one is not judged again, so an old member with an odd
// phone can still have its address changed.
Result<void> judge(const Clean& c, const Member* stored, std::optional<Date> today) {
    if (c.birth_date && !(stored && stored->birth_date == c.birth_date)) {
        const auto d = Date::parse(*c.birth_date);
        // One day past today is still accepted: on 2024-05-01 a birth date of 2024-05-02 passes
        // and 2024-05-03 is refused.
        if (d && today && *d > *today + 1)
            return std::unexpected(CrmError(
                "crm/invalid-date",
                fmt::format("data di nascita nel futuro: {}", util::citazione(*c.birth_date))));
        // This bound doesn't depend on `today`, so it applies even when the day is unknown.
        // 1900-01-01 itself is accepted.
        if (d && *d < *Date::parse("1900-01-01"))
            return std::unexpected(CrmError(
                "crm/invalid-date",
                fmt::format("data di nascita prima del 1900: {}", util::citazione(*c.birth_date))));
    }
    // No phone is fine; one that is new or changed has to pass is_phone.
    if (c.phone && !(stored && stored->phone == c.phone) && !is_phone(*c.phone))
        return std::unexpected(CrmError::invalid_input(
            fmt::format("telefono non valido: {}", util::citazione(*c.phone))));
    return {};
}

Result<Member> create(const Connection& conn, const MemberInput& input, std::string_view now) {
    auto c = clean(input);
    if (!c) return std::unexpected(std::move(c.error()));
    // The tests on the input alone come before those that query the database, so bad input is
    // answered without a lookup.
    if (auto r = judge(*c, nullptr, day_of(now)); !r) return std::unexpected(std::move(r.error()));
    if (auto r = ensure_tax_code_free(conn, c->tax_code, std::nullopt); !r)
        return std::unexpected(std::move(r.error()));
    // The key is not part of Clean, so it is trimmed and measured here; a blank one means no link
    // and skips the lookup.
    const auto key = trimmed(input.athlete_key);
    if (key) {
        if (auto r = check_length("athleteKey", *key, TEXT_MAX); !r)
            return std::unexpected(std::move(r.error()));
        if (auto r = ensure_athlete_free(conn, *key, std::nullopt); !r)
            return std::unexpected(std::move(r.error()));
    }
    auto ins = query::run(
        conn, INSERT_SQL,
        {Value(c->first_name), Value(c->last_name), opt(c->birth_date), opt(c->tax_code),
         opt(c->sex), opt(c->email), opt(c->phone), opt(c->street), opt(c->postal_code),
         opt(c->city), opt(c->province), Value(c->notes), opt(key), Value(std::string(now))});
    if (!ins) return std::unexpected(std::move(ins.error()));
    // The rowid is that of the connection's latest insert, so no other insert may come between the
    // statement above and this line.
    return get(conn, conn.last_insert_rowid());
}

// The statement is compiled once and reused for each row. The instant is copied, so all the rows
// share one created_at; the connection is reached again in insert and must outlive the Inserter.
Result<Inserter> Inserter::prepare(const Connection& conn, std::string_view now) {
    auto st = lift(conn.prepare(INSERT_SQL));
    if (!st) return std::unexpected(std::move(st.error()));
    return Inserter(conn, std::move(*st), std::string(now));
}

// Makes none of create's checks: the caller must already have judged the input and ruled out a tax
// code in use, as the member import does.
Result<std::int64_t> Inserter::insert(const Clean& c) {
    // The same fourteen places as in INSERT_SQL. The empty Value in the thirteenth is the athlete
    // key, so these members start unlinked.
    const Value values[] = {
        Value(c.first_name), Value(c.last_name), opt(c.birth_date), opt(c.tax_code),    opt(c.sex),
        opt(c.email),        opt(c.phone),       opt(c.street),     opt(c.postal_code), opt(c.city),
        opt(c.province),     Value(c.notes),     Value(),           Value(now_)};
    // SQLite refuses new values on a statement that has been stepped and not reset, so from the
    // second row on the binding depends on this.
    if (auto r = lift(st_.reset()); !r) return std::unexpected(std::move(r.error()));
    if (auto r = lift(st_.bind_all(values)); !r) return std::unexpected(std::move(r.error()));
    // An INSERT without RETURNING yields no row, so a single step carries it out in full.
    if (auto r = lift(st_.step()); !r) return std::unexpected(std::move(r.error()));
    return conn_->last_insert_rowid();
}

// Replaces every form field at once: one left empty in `given` is cleared unless `keep` names it.
// The athlete link, the creation instant and the archive state are not touched, since each has its
// own way in or never changes here.
Result<Member> update(const Connection& conn, std::int64_t id, const MemberInput& given,
                      std::string_view now, std::span<const std::string> keep) {
    // The stored member serves twice: an unknown id ends here, and judge compares against it
    // below.
    auto m = get(conn, id);
    if (!m) return m;
    // A field the form kept as stored (a value without a meaning it showed untouched) is not read:
    // its column stays as it is.
    const bool keep_birth = stored::kept(keep, "birthDate");
    const bool keep_sex = stored::kept(keep, "sex");
    MemberInput input = given;
    // With the field cleared, clean can't refuse a value the user never touched, and judge has no
    // date to test.
    if (keep_birth) input.birth_date.reset();
    if (keep_sex) input.sex.reset();
    auto c = clean(input);
    if (!c) return std::unexpected(std::move(c.error()));
    if (auto r = judge(*c, &*m, day_of(now)); !r) return std::unexpected(std::move(r.error()));
    // The member's own id is excepted, or saving it with its tax code unchanged would be a
    // conflict.
    if (auto r = ensure_tax_code_free(conn, c->tax_code, id); !r)
        return std::unexpected(std::move(r.error()));
    // The numbered parameters keep their places when a column is dropped: with the birth date
    // kept, the text goes from ?2 to ?4 and the value bound to ?3 is simply not used. SQLite
    // accepts that because it counts parameters up to the highest number, here 13.
    auto upd = query::run(
        conn,
        // A kept column is not named: the schema's checks of a value another program stored
        // past them look only at the columns a statement sets.
        fmt::format("UPDATE members SET first_name = ?1, last_name = ?2, {}tax_code = ?4, {}"
                    "email = ?6, phone = ?7, street = ?8, postal_code = ?9, city = ?10, "
                    "province = ?11, notes = ?12 WHERE id = ?13",
                    keep_birth ? "" : "birth_date = ?3, ", keep_sex ? "" : "sex = ?5, "),
        {Value(c->first_name), Value(c->last_name), opt(c->birth_date), opt(c->tax_code),
         opt(c->sex), opt(c->email), opt(c->phone), opt(c->street), opt(c->postal_code),
         opt(c->city), opt(c->province), Value(c->notes), Value(id)});
    if (!upd) return std::unexpected(std::move(upd.error()));
    return get(conn, id);
}

Result<Member> archive(const Connection& conn, std::int64_t id, std::string_view now) {
    if (auto m = get(conn, id); !m) return m;
    // The condition on archived_at makes a second call harmless: no row matches, the first instant
    // stays, and the member is answered as it already was.
    if (auto r = query::run(conn,
                            "UPDATE members SET archived_at = ?1 WHERE id = ?2 AND archived_at "
                            "IS NULL",
                            {Value(std::string(now)), Value(id)});
        !r)
        return std::unexpected(std::move(r.error()));
    return get(conn, id);
}

// Restoring an active member changes nothing and is no error. The existence test is needed because
// an UPDATE that matches no row succeeds.
Result<Member> restore(const Connection& conn, std::int64_t id) {
    if (auto m = get(conn, id); !m) return m;
    if (auto r =
            query::run(conn, "UPDATE members SET archived_at = NULL WHERE id = ?1", {Value(id)});
        !r)
        return std::unexpected(std::move(r.error()));
    return get(conn, id);
}

// Sets or removes the link: a missing or blank key is stored as NULL, which unlinks. Archived
// members are accepted, since only existence is tested.
Result<Member> link_athlete(const Connection& conn, std::int64_t id,
                            const std::optional<std::string>& athlete_key) {
    if (auto m = get(conn, id); !m) return m;
    const auto key = trimmed(athlete_key);
    if (key) {
        if (auto r = check_length("athleteKey", *key, TEXT_MAX); !r)
            return std::unexpected(std::move(r.error()));
        // Excepting the member itself lets the same key be linked again without a conflict.
        if (auto r = ensure_athlete_free(conn, *key, id); !r)
            return std::unexpected(std::move(r.error()));
    }
    if (auto r = query::run(conn, "UPDATE members SET athlete_key = ?1 WHERE id = ?2",
                            {opt(key), Value(id)});
        !r)
        return std::unexpected(std::move(r.error()));
    return get(conn, id);
}

}  // namespace crm::members
