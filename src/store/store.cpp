/*
 * Keeps JSON documents in SQLite tables, one table for each store definition, with the key and the
 * indexed properties copied into columns beside the document text. Writes go in two stages: a
 * PreparedRow is worked out from the document without touching the database, then SQL built from
 * the definition runs it, inside a transaction where several statements must stand or fall
 * together. Index reads first collect row ids in order and then fetch documents one at a time, so
 * that a large store is not held in memory at once. All the SQL goes through one cache of prepared
 * statements keyed by their text, which must be emptied before the connection closes. Failures
 * come back as StoreError values.
 */
#include "store/store.hpp"

#include <limits>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "store/entry_figures.hpp"
#include "store/shared_map.hpp"
#include "util/json_depth.hpp"

namespace store {

namespace detail {
// Prepared statements by their exact SQL text. Leases point at the mapped values, which works
// because an unordered_map keeps its elements in place when it grows; a container that moves its
// elements would break a lease held while another statement is added.
struct StatementCache {
    std::unordered_map<std::string, sql::Statement> statements;
};
}  // namespace detail

using nlohmann::json;
using schema::IndexDef;
using schema::KeyKind;
using schema::StoreDef;

namespace {

// The definition is handed out by pointer, and its name and column names are what gets formatted
// into SQL. A caller's store name reaches a query only after it has matched a definition here,
// since identifiers cannot be bound as parameters.
Result<const StoreDef*> find_store(std::string_view name) {
    if (const StoreDef* def = schema::store_def(name)) return def;
    return std::unexpected(StoreError::unknown_store(std::string(name)));
}

// Parses a stored document; a text that is not JSON, or a document nested deeper than every
// writer of the core accepts (only a file written by other means holds one), is a damaged store.
// The bound keeps the copies and conversions of every later reader off a deep recursion.
Result<json> parse_doc(std::string_view text) {
    // The last argument turns exceptions off: a syntax error yields a discarded value, tested
    // below, instead of a throw on the reading path.
    json doc = json::parse(text, nullptr, false);
    if (!util::json_depth::within(doc))
        return std::unexpected(StoreError::corrupt(std::string(util::json_depth::TOO_DEEP)));
    if (doc.is_discarded()) {
        // Parse again for the reader's message (the failing path only).
        try {
            auto again = json::parse(text);
            (void)again;
        } catch (const json::exception& e) {
            return std::unexpected(StoreError::corrupt(e.what()));
        }
        return std::unexpected(StoreError::corrupt("invalid JSON document"));
    }
    return doc;
}

// Each document of the statement's rows handed to `fn`, one parsed at a time; answers how many.
Result<std::size_t> each_doc(sql::Statement& st, const std::function<void(json&&)>& fn) {
    // A failure partway returns the error, but `fn` has already received the earlier documents; a
    // caller that needs all or nothing must drop what it gathered.
    for (std::size_t n = 0;; ++n) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return n;
        // The view borrows SQLite's buffer, which the next step invalidates. parse_doc turns it
        // into an independent json value first, so `fn` may keep the document.
        auto text = st.text_view(0);
        if (!text) return std::unexpected(text.error());
        auto doc = parse_doc(*text);
        if (!doc) return std::unexpected(doc.error());
        fn(std::move(*doc));
    }
}

// A statement of the cache, reset and unbound when the lease ends.
class Lease {
  public:
    explicit Lease(sql::Statement& st) : st_(&st) {}
    // The source is nulled so that just one lease resets the statement; otherwise a temporary
    // lease dying after a move would reset a query still being read.
    Lease(Lease&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        // SQLite keeps a read open until its statement is reset, so a cached statement left on a
        // row would hold its read transaction. The result is dropped because a reset reports the
        // error of the last step, which the caller has already seen from step().
        if (st_) (void)st_->reset();
    }
    sql::Statement* operator->() const { return st_; }
    sql::Statement& operator*() const { return *st_; }

  private:
    sql::Statement* st_;
};

// Takes the statement for `text`, preparing it on first use; a failed prepare is not cached, so
// the next call tries again. Two live leases of the same text share one statement, and stepping or
// rebinding through one disturbs the other. A callback run while a lease is held must therefore
// not start a read with the same SQL.
Result<Lease> statement(const sql::Connection& conn, detail::StatementCache& cache,
                        std::string text) {
    auto it = cache.statements.find(text);
    if (it == cache.statements.end()) {
        auto st = conn.prepare(text);
        if (!st) return std::unexpected(st.error());
        it = cache.statements.emplace(std::move(text), std::move(*st)).first;
    }
    return Lease(it->second);
}

// Prepares (or takes from the cache), binds ?1..?n and runs a statement that returns no rows.
Result<void> execute(const sql::Connection& conn, detail::StatementCache& cache, std::string text,
                     std::span<const sql::Value> params) {
    auto st = statement(conn, cache, std::move(text));
    if (!st) return std::unexpected(st.error());
    // The lease lives until the function returns, so the statement is reset on the error paths as
    // well as after a complete run.
    if (auto b = (*st)->bind_all(params); !b) return b;
    return (*st)->run();
}

// Whether the store's records have their figures kept beside them (entry_figures.hpp).
bool keeps_figures(const StoreDef& def) {
    // The store whose writes go through entry_figures::keep and whose prepared rows carry figures;
    // write_row and prepare_row must agree on it, which is why both ask here.
    return def.name == "entries";
}

// Writes a prepared row through `text` (the key first, the document last among its values), and
// for an entry its figures with it, in one transaction.
Result<void> write_row(const sql::Connection& conn, detail::StatementCache& cache, std::string text,
                       const PreparedRow& p) {
    // A single statement is atomic by itself, so stores without figures need no transaction of
    // their own.
    if (!keeps_figures(*p.def)) return execute(conn, cache, std::move(text), p.row.params);
    // Without the transaction, a failure in keep would leave the new document stored with its
    // figures not updated. Called from batch, it joins the transaction already open there.
    return transazione(conn, [&](const sql::Connection& c) -> Result<void> {
        if (auto r = execute(c, cache, std::move(text), p.row.params); !r) return r;
        if (!p.figures) return {};
        // params.front() is the key because columns_and_params puts it first when the row has one;
        // a change of that order would file the figures under another value.
        return entry_figures::keep(c, p.row.params.front(), p.figures->first, p.figures->second);
    });
}

std::string join_columns(const std::vector<std::string_view>& columns) {
    std::string out;
    for (auto c : columns) {
        if (!out.empty()) out += ", ";
        out += c;
    }
    return out;
}

// The largest id a store whose ids the database assigns has given: its rows' or its AUTOINCREMENT
// counter's (which outlives the row that took it), 0 when neither has one.
Result<std::int64_t> ultimo_id(const sql::Connection& conn, detail::StatementCache& cache,
                               const StoreDef& def) {
    // The inner coalesce calls are needed because SQLite's two-argument max gives NULL when either
    // argument is NULL, as on an empty table or before the counter has a row. With rows up to 7
    // and a counter at 9 the answer is 9, so the next id is 10 even though rows 8 and 9 are gone.
    auto st =
        statement(conn, cache,
                  fmt::format("SELECT max(coalesce((SELECT max(\"{0}\") FROM \"{1}\"), 0), "
                              "coalesce((SELECT seq FROM sqlite_sequence WHERE name = ?1), 0))",
                              def.key_column(), def.name));
    if (!st) return std::unexpected(st.error());
    if (auto b = (*st)->bind(1, std::string(def.name)); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || (*st)->is_null(0)) return 0;
    // A counter another program wrote as text or a real number: its number, as SQLite reads it.
    return sqlite3_column_int64((*st)->handle(), 0);
}

}  // namespace

Store::Store(sql::Connection conn)
    : conn_(std::move(conn)), cache_(std::make_unique<detail::StatementCache>()) {}
// The path and the mark are exchanged for empty values because a moved-from string or path need
// not be empty, and a mark left behind would make the source's destructor remove the file of a
// store still in use.
Store::Store(Store&& o) noexcept
    : conn_(std::move(o.conn_)),
      cache_(std::move(o.cache_)),
      db_(std::exchange(o.db_, {})),
      segno_(std::exchange(o.segno_, {})) {}
Store& Store::operator=(Store&& o) noexcept {
    if (this != &o) {
        // Ends the store held so far before taking the other's members. When it has no mark,
        // chiudi does nothing and the next two assignments do the closing: the cache goes first,
        // so that the old statements are finalised before their connection is replaced.
        chiudi();
        cache_ = std::move(o.cache_);
        conn_ = std::move(o.conn_);
        db_ = std::exchange(o.db_, {});
        segno_ = std::exchange(o.segno_, {});
    }
    return *this;
}
Store::~Store() {
    chiudi();
}

void Store::chiudi() {
    // An empty mark means closed already, moved from or never marked. The connection and the cache
    // are then left to their own destructors.
    if (segno_.empty()) return;
    // The statements, then the connection (SQLite's checkpoint at its close, when it is the
    // file's last), then the mark: a run ended here ended cleanly.
    cache_.reset();
    conn_ = sql::Connection();
    std::error_code ec;
    // The mark stays on disk when fermo_di answers true for this database. The error_code overload
    // keeps a failed removal from throwing, which matters because the destructor calls this
    // method.
    if (!fermo_di(db_)) std::filesystem::remove(segno_, ec);
    segno_.clear();
    db_.clear();
}

// ---- Helpers ----------------------------------------------------------------------------------

Result<Key> Store::key_of(std::string_view key_path, const json& doc) {
    // A document that is not an object, one without the key property and one whose value read_key
    // does not accept all give the same missing_key error. The key is looked up as one property
    // name, not as a nested path.
    if (doc.is_object()) {
        const auto& obj = doc.get_ref<const json::object_t&>();
        if (auto it = obj.find(key_path); it != obj.end()) {
            if (auto k = ops::read_key(it->second)) return std::move(*k);
        }
    }
    return std::unexpected(StoreError::missing_key(std::string(key_path)));
}

// The store is resolved before the index, so an unknown store is reported even when the index name
// is wrong too. Both pointers refer to the schema's definitions.
Result<std::pair<const StoreDef*, const IndexDef*>> Store::index_of(std::string_view store,
                                                                    std::string_view index) {
    auto def = find_store(store);
    if (!def) return std::unexpected(def.error());
    const IndexDef* idx = (*def)->index(index);
    if (!idx) return std::unexpected(StoreError::unknown_index(std::string(index)));
    return std::pair{*def, idx};
}

// Builds two parallel lists: columns[i] takes params[i]. The key, if given, comes first and the
// document last, and write_row and prepare_row read those two places directly. For a store with
// two index columns and a key this makes four entries: key, both columns, doc.
Row Store::columns_and_params(const StoreDef& def, const json& doc, const Key* key) {
    Row row;
    auto cols = def.index_columns();
    row.columns.reserve(cols.size() + 2);
    row.params.reserve(cols.size() + 2);
    // Without a key the key column is left out of the INSERT altogether, which is what lets the
    // database assign the id.
    if (key) {
        row.columns.push_back(def.key_column());
        row.params.push_back(key->to_sql());
    }
    for (const auto& [column, property] : cols) {
        row.columns.push_back(column);
        row.params.push_back(schema::prop_as_sql(doc, property));
    }
    row.columns.push_back("doc");
    row.params.push_back(schema::doc_text(doc));
    return row;
}

// For n = 3 gives "?1, ?2, ?3", numbered from 1 to match bind_all; 0 gives an empty string.
std::string Store::placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 1; i <= n; ++i) {
        if (i > 1) out += ", ";
        out += fmt::format("?{}", i);
    }
    return out;
}

// For columns a and b gives "a = ?1 AND b = ?2", so a query must supply a key for each index
// column in the definition's order. A row whose column is NULL is not matched, since SQL equality
// with NULL is not true.
std::string Store::index_where(const IndexDef& index) {
    std::string out;
    std::size_t n = 0;
    for (const auto& [column, property] : index.columns) {
        (void)property;
        if (n > 0) out += " AND ";
        out += fmt::format("{} = ?{}", column, ++n);
    }
    return out;
}

// The key comes last as a tie-break. Under index_where the index columns are held equal, so the
// rows in fact come in key order; piece relies on this to resume after a key.
std::string Store::index_order_by(const StoreDef& def, const IndexDef& index) {
    std::string out;
    for (const auto& [column, property] : index.columns) {
        (void)property;
        out += fmt::format("\"{}\", ", column);
    }
    out += fmt::format("\"{}\"", def.key_column());
    return out;
}

// ---- Operations -------------------------------------------------------------------------------

Result<std::optional<json>> Store::get(std::string_view store, const Key& key) const {
    auto def = find_store(store);
    if (!def) return std::unexpected(def.error());
    // The key is bound and not part of the text, so all lookups in one store share one cached
    // statement.
    auto lease = statement(
        conn_, *cache_,
        fmt::format("SELECT doc FROM \"{}\" WHERE {} = ?1", (*def)->name, (*def)->key_column()));
    if (!lease) return std::unexpected(lease.error());
    sql::Statement& st = **lease;
    if (auto b = st.bind(1, key.to_sql()); !b) return std::unexpected(b.error());
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    // A missing row is a successful empty answer, distinct from a failed read.
    if (!*row) return std::optional<json>{};
    auto text = st.text_view(0);
    if (!text) return std::unexpected(text.error());
    auto doc = parse_doc(*text);
    if (!doc) return std::unexpected(doc.error());
    return std::optional<json>(std::move(*doc));
}

Result<std::size_t> Store::for_each(std::string_view store,
                                    const std::function<void(json&&)>& fn) const {
    auto def = find_store(store);
    if (!def) return std::unexpected(def.error());
    // The lease stays open while `fn` runs, so `fn` must not start another walk of the same store
    // through this object: it would reset or advance this one.
    auto lease = statement(
        conn_, *cache_,
        fmt::format("SELECT doc FROM \"{}\" ORDER BY \"{}\"", (*def)->name, (*def)->key_column()));
    if (!lease) return std::unexpected(lease.error());
    return each_doc(**lease, fn);
}

Result<std::vector<json>> Store::get_all(std::string_view store) const {
    std::vector<json> docs;
    // On an error the documents read so far are discarded with the local vector, so the caller
    // gets the full list or the error.
    auto n = for_each(store, [&](json&& d) { docs.push_back(std::move(d)); });
    if (!n) return std::unexpected(n.error());
    return docs;
}

Result<bool> Store::is_empty(std::string_view store) const {
    auto def = find_store(store);
    if (!def) return std::unexpected(def.error());
    // A row's presence only: its document, however large, stays on disk.
    auto lease =
        statement(conn_, *cache_, fmt::format("SELECT 1 FROM \"{}\" LIMIT 1", (*def)->name));
    if (!lease) return std::unexpected(lease.error());
    auto row = (*lease)->step();
    if (!row) return std::unexpected(row.error());
    return !*row;
}

// Needs no connection, so serialising the document and working out its figures can be done before
// a write transaction opens. The result keeps the address of `def`, which must outlive it.
PreparedRow Store::prepare_row(const StoreDef& def, const json& doc, std::optional<Key> key) {
    PreparedRow p{.def = &def, .key = std::move(key), .row = {}, .figures = {}};
    p.row = columns_and_params(def, doc, p.key ? &*p.key : nullptr);
    // Works from the serialised text placed last in the row, the same text that will be stored, so
    // the document is not serialised twice. std::get throws if the last value is not a string, so
    // the document must stay last.
    if (keeps_figures(def))
        p.figures = entry_figures::work_out(std::get<std::string>(p.row.params.back()));
    return p;
}

// A put needs its key in the document whatever the store's key kind, unlike prepare_add, which can
// leave the id to the database.
Result<PreparedRow> Store::prepare_put(std::string_view store, const json& doc) {
    auto def = find_store(store);
    if (!def) return std::unexpected(def.error());
    auto key = key_of((*def)->key_path, doc);
    if (!key) return std::unexpected(key.error());
    return prepare_row(**def, doc, std::move(*key));
}

Result<PreparedRow> Store::prepare_add(std::string_view store, const json& doc) {
    auto def = find_store(store);
    if (!def) return std::unexpected(def.error());
    // Stores that do not take their key from the document get a row without one; add sees the
    // empty key and takes the id-assigning path. A key already present in the document is not
    // looked at here.
    if ((*def)->key_kind != KeyKind::KeyPath) return prepare_row(**def, doc, std::nullopt);
    auto key = key_of((*def)->key_path, doc);
    if (!key) return std::unexpected(key.error());
    return prepare_row(**def, doc, std::move(*key));
}

// Replaces a row with the same key instead of failing, where add uses a plain INSERT and lets the
// duplicate fail. REPLACE deletes the old row and inserts a new one, so columns not listed do not
// keep their earlier values.
Result<void> Store::put_row(const PreparedRow& p) const {
    return write_row(conn_, *cache_,
                     fmt::format("INSERT OR REPLACE INTO \"{}\" ({}) VALUES ({})", p.def->name,
                                 join_columns(p.row.columns), placeholders(p.row.params.size())),
                     p);
}

Result<void> Store::put(std::string_view store, const json& doc) const {
    auto p = prepare_put(store, doc);
    if (!p) return std::unexpected(p.error());
    return put_row(*p);
}

Result<void> Store::put(const PreparedRow& row) const {
    return put_row(row);
}

Result<Key> Store::add(std::string_view store, const json& doc) const {
    auto p = prepare_add(store, doc);
    if (!p) return std::unexpected(p.error());
    return add(*p, doc);
}

Result<Key> Store::add(const PreparedRow& p, const json& doc) const {
    const StoreDef& d = *p.def;
    const Row& row = p.row;
    // With a known key one INSERT is enough and `doc` is not used, since the prepared row already
    // holds its text. A duplicate key comes back as the insert's error.
    if (p.key) {
        auto r = write_row(conn_, *cache_,
                           fmt::format("INSERT INTO \"{}\" ({}) VALUES ({})", d.name,
                                       join_columns(row.columns), placeholders(row.params.size())),
                           p);
        if (!r) return std::unexpected(r.error());
        return *p.key;
    }
    // The id exists only after the INSERT, yet the stored document must contain it, so the row is
    // written twice. The transaction hides the state in between and undoes the insert if the
    // update fails.
    return transazione(conn_, [&](const sql::Connection& c) -> Result<Key> {
        // The next id follows the largest ever given (the table's or its counter's): past 2^63 - 1
        // there is none, which SQLite answers as a full disk, rolling back whatever transaction
        // the add joined.
        if (auto ultimo = ultimo_id(c, *cache_, d); !ultimo)
            return std::unexpected(ultimo.error());
        else if (*ultimo == std::numeric_limits<std::int64_t>::max())
            return std::unexpected(StoreError::ids_exhausted(std::string(d.name)));
        if (auto r =
                execute(c, *cache_,
                        fmt::format("INSERT INTO \"{}\" ({}) VALUES ({})", d.name,
                                    join_columns(row.columns), placeholders(row.params.size())),
                        row.params);
            !r)
            return std::unexpected(r.error());
        // Read straight after the INSERT: another insert on this connection would change the
        // value.
        const std::int64_t id = c.last_insert_rowid();
        // The caller's document stays as it was; the id goes into a copy, replacing any value
        // already under the key property. The caller learns it from the returned Key. A document
        // that is not an object has no place for it and is stored unchanged.
        json stored = doc;
        if (stored.is_object()) stored[std::string(d.key_path)] = id;
        std::vector<sql::Value> params;
        params.emplace_back(schema::doc_text(stored));
        params.emplace_back(id);
        if (auto r =
                execute(c, *cache_, fmt::format("UPDATE \"{}\" SET doc = ?1 WHERE id = ?2", d.name),
                        params);
            !r)
            return std::unexpected(r.error());
        return Key(id);
    });
}

// Deleting a key that has no row succeeds too, as SQL counts that as zero rows changed and not as
// an error.
Result<void> Store::delete_row(const StoreDef& def, const Key& key) const {
    std::vector<sql::Value> params;
    params.push_back(key.to_sql());
    return execute(conn_, *cache_,
                   fmt::format("DELETE FROM \"{}\" WHERE {} = ?1", def.name, def.key_column()),
                   params);
}

Result<void> Store::delete_(std::string_view store, const Key& key) const {
    auto def = find_store(store);
    if (!def) return std::unexpected(def.error());
    return delete_row(**def, key);
}

namespace {

// Returns the lease bound but not yet stepped. `what` is the list of selected columns, and callers
// read them by position: rows_in_order expects the row id at 0 and, when asked for keys, the key
// at 1.
Result<Lease> index_query(const sql::Connection& conn, detail::StatementCache& cache,
                          const StoreDef& def, const IndexDef& index, std::string_view what,
                          std::span<const Key> query) {
    auto st = statement(conn, cache,
                        fmt::format("SELECT {} FROM \"{}\" WHERE {} ORDER BY {}", what, def.name,
                                    Store::index_where(index), Store::index_order_by(def, index)));
    if (!st) return std::unexpected(st.error());
    std::vector<sql::Value> params;
    params.reserve(query.size());
    for (const auto& k : query) params.push_back(k.to_sql());
    // Checked before binding so that a query with too few or too many keys gets this message, with
    // both counts, and runs nothing.
    if (params.size() != index.columns.size()) {
        return std::unexpected(StoreError::io(
            fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                        params.size(), index.columns.size())));
    }
    if (auto b = (*st)->bind_all(params); !b) return std::unexpected(b.error());
    return std::move(*st);
}

// The row ids an index query selects (first column), in its order, with the key (second column)
// when `keys` is given. Only they pass through the query's sort: sorting the documents themselves
// copied each one into SQLite's sorter (an athlete's 2,000 entries with their samples, 120 MB).
Result<std::vector<std::int64_t>> rows_in_order(sql::Statement& st,
                                                std::vector<std::string>* keys = nullptr) {
    std::vector<std::int64_t> rows;
    for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return rows;
        auto id = st.get_int(0);
        if (!id) return std::unexpected(id.error());
        rows.push_back(*id);
        // Keys and ids are appended together, so keys[i] belongs to rows[i] when the vector passed
        // in was empty. After an error the caller's vector may hold part of the keys and should
        // not be used.
        if (keys) {
            auto k = st.get_text(1);
            if (!k) return std::unexpected(k.error());
            keys->push_back(std::move(*k));
        }
    }
}

// The stored text of each row, in the given order, handed to `fn`; answers how many.
Result<std::size_t> each_text(const sql::Connection& conn, detail::StatementCache& cache,
                              const StoreDef& def, std::span<const std::int64_t> rows,
                              const std::function<Result<void>(std::string_view)>& fn) {
    auto lease =
        statement(conn, cache, fmt::format("SELECT doc FROM \"{}\" WHERE rowid = ?1", def.name));
    if (!lease) return std::unexpected(lease.error());
    sql::Statement& st = **lease;
    std::size_t n = 0;
    for (const std::int64_t id : rows) {
        // SQLite refuses to bind a statement that has been stepped and not reset, so each turn
        // resets first; on the first turn this changes nothing. It also ends the previous row's
        // text view, which `fn` must not have kept.
        if (auto r = st.reset(); !r) return std::unexpected(r.error());
        if (auto b = st.bind(1, id); !b) return std::unexpected(b.error());
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        // A row deleted meanwhile: readers run in one transaction, writers in theirs.
        if (!*row) continue;
        auto text = st.text_view(0);
        if (!text) return std::unexpected(text.error());
        if (auto r = fn(*text); !r) return std::unexpected(r.error());
        // Counts the rows handed over, not the ids asked for, so the answer can be smaller than
        // rows.size().
        ++n;
    }
    return n;
}

}  // namespace

Result<std::size_t> Store::for_each_from_index(std::string_view store, std::string_view index,
                                               std::span<const Key> query,
                                               const std::function<void(json&&)>& fn) const {
    auto found = index_of(store, index);
    if (!found) return std::unexpected(found.error());
    auto [def, idx] = *found;
    std::vector<std::int64_t> rows;
    {
        // The inner block ends the lease before documents are read, so the sorted query is already
        // reset when the first `fn` call is made.
        auto lease = index_query(conn_, *cache_, *def, *idx, "rowid", query);
        if (!lease) return std::unexpected(lease.error());
        auto r = rows_in_order(**lease);
        if (!r) return std::unexpected(r.error());
        rows = std::move(*r);
    }
    return each_text(conn_, *cache_, *def, rows, [&](std::string_view text) -> Result<void> {
        auto doc = parse_doc(text);
        if (!doc) return std::unexpected(doc.error());
        fn(std::move(*doc));
        return {};
    });
}

// Hands `fn` two texts for each entry of a vault, in key order: either what the view extracts from
// the document or, for the figures view, what is stored beside it. Both views are valid during the
// call only, because the buffers behind them are reused for the next entry. An empty `kind` takes
// all kinds.
Result<std::size_t> Store::for_each_entry(
    std::string_view vault_id, std::string_view kind, entry_view::View view,
    const std::function<void(std::string_view, std::string_view)>& fn) const {
    auto found = index_of("entries", "byVault");
    if (!found) return std::unexpected(found.error());
    auto [def, idx] = *found;
    std::vector<std::int64_t> rows;
    std::vector<std::string> keys;
    {
        std::vector<std::string> all;
        const Key query[] = {Key(vault_id)};
        auto lease = index_query(conn_, *cache_, *def, *idx, "rowid, key", query);
        if (!lease) return std::unexpected(lease.error());
        auto r = rows_in_order(**lease, &all);
        if (!r) return std::unexpected(r.error());
        // Keys are "<vaultId>::<kind>::<id>", written so by every writer of the store.
        const std::string prefix = fmt::format("{}::{}::", vault_id, kind);
        for (std::size_t i = 0; i < r->size(); ++i) {
            // The closing "::" of the prefix keeps kinds apart: for vault "v1" and kind "run" it
            // accepts "v1::run::7" and drops "v1::runs::8". Filtering on keys here means the
            // documents of other kinds are not read.
            if (!kind.empty() && !all[i].starts_with(prefix)) continue;
            rows.push_back((*r)[i]);
            keys.push_back(std::move(all[i]));
        }
    }
    // Declared outside the lambda and cleared on each call, so their memory is reused from one
    // entry to the next.
    std::string seen;
    std::string columns;
    auto through_view = [&](std::string_view text) -> Result<void> {
        seen.clear();
        columns.clear();
        if (!entry_view::append(text, view, seen, columns))
            return std::unexpected(StoreError::corrupt("invalid JSON document"));
        fn(seen, columns);
        return {};
    };
    if (view != entry_view::View::figures)
        return each_text(conn_, *cache_, *def, rows, through_view);
    // The figures kept beside each record (entry_figures.hpp); a record without them is read and
    // seen through the view.
    auto kept = statement(conn_, *cache_,
                          fmt::format("SELECT entry, samples FROM entry_figures WHERE key = ?1 AND "
                                      "version = {}",
                                      entry_figures::VERSION));
    // This lease stays live while each_text may add its own statement to the cache. That works
    // because the SQL texts differ and the cached statements do not move.
    if (!kept) return std::unexpected(kept.error());
    std::size_t n = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        sql::Statement& st = **kept;
        if (auto r = st.reset(); !r) return std::unexpected(r.error());
        if (auto b = st.bind(1, sql::Value(keys[i])); !b) return std::unexpected(b.error());
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        // Figures written under another version do not match the query, so such an entry takes the
        // slower path below, as one without figures does.
        if (*row) {
            auto entry = st.text_view(0);
            auto samples = st.text_view(1);
            if (!entry) return std::unexpected(entry.error());
            if (!samples) return std::unexpected(samples.error());
            fn(*entry, *samples);
            ++n;
            continue;
        }
        // A span of one row reuses each_text for a single document. It answers 0 if the row is
        // gone, so the count stays right.
        auto read = each_text(conn_, *cache_, *def, std::span(&rows[i], 1), through_view);
        if (!read) return std::unexpected(read.error());
        n += *read;
    }
    return n;
}

Result<std::vector<json>> Store::get_all_from_index(std::string_view store, std::string_view index,
                                                    std::span<const Key> query) const {
    std::vector<json> docs;
    auto n =
        for_each_from_index(store, index, query, [&](json&& d) { docs.push_back(std::move(d)); });
    if (!n) return std::unexpected(n.error());
    return docs;
}

Result<std::vector<Key>> Store::get_all_keys_from_index(std::string_view store,
                                                        std::string_view index,
                                                        std::span<const Key> query) const {
    auto found = index_of(store, index);
    if (!found) return std::unexpected(found.error());
    auto [def, idx] = *found;
    auto lease = index_query(conn_, *cache_, *def, *idx, def->key_column(), query);
    if (!lease) return std::unexpected(lease.error());
    sql::Statement& st = **lease;
    // The key's kind decides the typed read. get_int and get_text fail on a value of another
    // storage class, so a key column with the wrong type gives an error instead of a converted
    // key.
    const bool integer_keys = def->key_kind == KeyKind::AutoIncrement;
    std::vector<Key> keys;
    for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return keys;
        if (integer_keys) {
            auto v = st.get_int(0);
            if (!v) return std::unexpected(v.error());
            keys.emplace_back(*v);
        } else {
            auto v = st.get_text(0);
            if (!v) return std::unexpected(v.error());
            keys.emplace_back(std::move(*v));
        }
    }
}

// Reads part of a store or index, starting after `read.after`, until about `read.bytes` bytes have
// been handed to `fn`. Answers the last key handed over when more rows follow, to be passed as
// `after` next time, or nullopt when the end was reached. In keys mode `fn` gets an empty text.
Result<std::optional<Key>> Store::piece(
    const PieceRead& read, const std::function<void(const Key&, std::string_view)>& fn) const {
    const StoreDef* def = nullptr;
    const IndexDef* idx = nullptr;
    if (read.index.empty()) {
        auto found = find_store(read.store);
        if (!found) return std::unexpected(found.error());
        def = *found;
    } else {
        auto found = index_of(read.store, read.index);
        if (!found) return std::unexpected(found.error());
        std::tie(def, idx) = *found;
    }
    const std::size_t columns = idx ? idx->columns.size() : 0;
    // Without an index `columns` is 0, so a read of the whole store must come with an empty query.
    if (read.query.size() != columns) {
        return std::unexpected(StoreError::io(
            fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                        read.query.size(), columns)));
    }
    std::string where = idx ? index_where(*idx) : std::string();
    std::vector<sql::Value> params;
    params.reserve(columns + 1);
    for (const auto& k : read.query) params.push_back(k.to_sql());
    // The key takes the number after the index columns: ?3 for an index of two columns, ?1 for the
    // whole store. The comparison is strict, so the item that ended the last piece is not
    // repeated.
    if (read.after) {
        if (!where.empty()) where += " AND ";
        where += fmt::format("\"{}\" > ?{}", def->key_column(), columns + 1);
        params.push_back(read.after->to_sql());
    }
    // The row ids in the read's order, stepped as the piece fills: the whole store goes by its key
    // column's own index; an index's rows pass through a sort of their ids and keys only (see
    // rows_in_order).
    auto rows = statement(
        conn_, *cache_,
        fmt::format("SELECT rowid, \"{}\" FROM \"{}\"{}{} ORDER BY {}", def->key_column(),
                    def->name, where.empty() ? "" : " WHERE ", where,
                    idx ? index_order_by(*def, *idx) : fmt::format("\"{}\"", def->key_column())));
    if (!rows) return std::unexpected(rows.error());
    if (auto b = (*rows)->bind_all(params); !b) return std::unexpected(b.error());
    // Optional because a keys-only read needs no documents; from here on it also tells which mode
    // the loop is in.
    std::optional<Lease> docs;
    if (!read.keys) {
        auto d = statement(conn_, *cache_,
                           fmt::format("SELECT doc FROM \"{}\" WHERE rowid = ?1", def->name));
        if (!d) return std::unexpected(d.error());
        docs.emplace(std::move(*d));
    }
    const bool integer_keys = def->key_kind == KeyKind::AutoIncrement;
    std::optional<Key> last;
    std::size_t taken = 0;
    for (;;) {
        auto row = (*rows)->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<Key>{};
        // Full: another item follows, read by the next piece (no document is read twice).
        if (last && taken >= read.bytes) return last;
        auto key = [&]() -> Result<Key> {
            if (integer_keys) {
                auto v = (*rows)->get_int(1);
                if (!v) return std::unexpected(v.error());
                return Key(*v);
            }
            auto v = (*rows)->get_text(1);
            if (!v) return std::unexpected(v.error());
            return Key(std::move(*v));
        }();
        if (!key) return std::unexpected(key.error());
        std::string_view text;
        if (docs) {
            auto id = (*rows)->get_int(0);
            if (!id) return std::unexpected(id.error());
            sql::Statement& st = **docs;
            if (auto r = st.reset(); !r) return std::unexpected(r.error());
            if (auto b = st.bind(1, *id); !b) return std::unexpected(b.error());
            auto found = st.step();
            if (!found) return std::unexpected(found.error());
            // A row without a document is passed over before `last` and `taken` change, so it
            // neither counts nor becomes the resume point.
            if (!*found) continue;
            auto t = st.text_view(0);
            if (!t) return std::unexpected(t.error());
            text = *t;
        }
        // The text goes to `fn` as stored, not as a parsed json value, so damaged text has to be
        // stopped here. Items already handed over in this piece are not taken back.
        if (docs && !entry_view::well_formed(text))
            return std::unexpected(StoreError::corrupt("invalid JSON document"));
        fn(*key, text);
        // Measures what was handed over: the document's bytes, or in keys mode the key's length,
        // an integer key counting as 8. This must come before the next line, which moves the key
        // away.
        taken += docs ? text.size() : key->is_text() ? key->as_text().size() : 8;
        last = std::move(*key);
    }
}

Result<void> Store::apply_batch(std::string_view store, std::span<const TxOp> ops) const {
    return batch(store, ops, nullptr);
}

Result<void> Store::apply_batch(std::string_view store, std::span<const TxOp> ops,
                                std::span<const Result<PreparedRow>> puts) const {
    return batch(store, ops, &puts);
}

// Runs the operations in order in one transaction, which the transactions inside put_row join. If
// the batch opened it, the first error undoes everything; if the caller had one open, the earlier
// operations stay in it and the caller must roll back.
Result<void> Store::batch(std::string_view store, std::span<const TxOp> ops,
                          const std::span<const Result<PreparedRow>>* puts) const {
    auto def = find_store(store);
    if (!def) return std::unexpected(def.error());
    const StoreDef& d = **def;
    return transazione(conn_, [&](const sql::Connection&) -> Result<void> {
        std::size_t n = 0;
        for (const auto& op : ops) {
            auto r = std::visit(
                [&](const auto& o) -> Result<void> {
                    if constexpr (std::is_same_v<std::decay_t<decltype(o)>, ops::Put>) {
                        // A put without a row prepared for it works its row out here.
                        if (puts && n < puts->size()) {
                            const Result<PreparedRow>& p = (*puts)[n++];
                            if (!p) return std::unexpected(p.error());
                            return put_row(*p);
                        }
                        auto key = key_of(d.key_path, o.doc);
                        if (!key) return std::unexpected(key.error());
                        return put_row(prepare_row(d, o.doc, std::move(*key)));
                    } else {
                        return delete_row(d, o.key);
                    }
                },
                op.op);
            // Returning the error from the lambda is what makes transazione roll back; going on to
            // the next operation would commit a partial batch.
            if (!r) return r;
        }
        return {};
    });
}

}  // namespace store
