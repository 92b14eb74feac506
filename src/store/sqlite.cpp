#include "store/sqlite.hpp"

#include "store/checkpoint.hpp"
#include "store/shared_map.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>

namespace store::sql {

// ---- Faults of the shared map, and the files another program changed ---------------------------
//
// A read through the shared map that met a page past the file's end found zeros there
// (shared_map.cpp), and whatever SQLite made of them (a page it finds damaged, or a value it
// cannot tell is wrong, such as the zeros of a long text's last page) must not reach the caller
// nor the file. Every call into SQLite here (prepare, step, exec) is held to the count of faults
// when its work began (a statement's from its first step, as SQLite holds a statement's pages
// from then on): a call during which the count moved answers "db/corrupt". A commit is held to
// the count when its transaction began (the connection's first call outside a transaction) and
// refused by the commit hook when it moved, so neither a statement that commits by itself nor a
// caller that commits after a failed statement writes what was read so. A fault anywhere in the
// process counts for every connection: no read of that time is believed.
//
// The commit hook also looks at the database's files (store::controlla, shared_map.hpp): a file
// cut shorter than it must be, replaced by another or by an older copy, or a log that is not what
// its index says, gets no commit, and the file stops. A stopped file (shared_map.hpp) is closed to
// every call: each is answered with the stop's "db/corrupt" before SQLite runs it, and a
// transaction open on its connection is rolled back. A call that ends after its file stopped is
// answered so too (a read may have read another program's bytes), unless it committed through the
// hook and the look after the commit found the files whole: that write is in the log.
//
// A call that fails leaves no transaction that it opened (a BEGIN or an outermost SAVEPOINT
// answered as failed because the count moved, while SQLite did open it): it is rolled back at
// once, so that no later call joins it and nothing after it is left uncommitted.

struct Guardia {
    std::uint64_t inizio = 0;               // the count when the connection's transaction began
    std::uint64_t riferimento = 0;          // what a commit during the call running now is held to
    bool confermato = false;                // the call running now had a commit let through
    bool dopo_rotto = false;                // ... and the look after it found the files changed
    FileDb* file = nullptr;                 // the connection's database file, when the layer has it
    StatoFile rifiuto = StatoFile::intero;  // why the hook refused a commit of the call running now
};

namespace {

int al_commit(void* p) {
    auto* g = static_cast<Guardia*>(p);
    if (map_faults() != g->riferimento) return 1;
    if (g->file != nullptr) {
        g->rifiuto = controlla(*g->file, true);
        if (g->rifiuto != StatoFile::intero) return 1;
    }
    g->confermato = true;
    return 0;
}

// SQLite's hook after each commit: the files looked at again as the commit left them (the log
// started again, maybe), then the program's checkpoint when the log is long.
int dopo_commit(void* p, sqlite3* db, const char* schema, int frames) {
    auto* g = static_cast<Guardia*>(p);
    if (g != nullptr && g->file != nullptr && std::string_view(schema) == "main" &&
        controlla(*g->file) != StatoFile::intero)
        g->dopo_rotto = true;
    return dopo_il_commit(nullptr, db, schema, frames);
}

// Before a call on `db` whose own work began at `proprio`: what a commit during it is held to.
// Until the process has met a fault every count held is 0, as the fields are: nothing to keep.
void tieni(Guardia* g, sqlite3* db, std::uint64_t proprio) {
    if (g == nullptr) return;
    g->confermato = false;
    g->dopo_rotto = false;
    g->rifiuto = StatoFile::intero;
    if (map_faults() == 0) return;
    if (sqlite3_get_autocommit(db) != 0) g->inizio = proprio;
    g->riferimento = std::min(proprio, g->inizio);
}

// The answer of a call on a stopped file.
StoreError fermato_errore(const Guardia* g) {
    auto f = fermo(*g->file);
    return f ? f->errore() : StoreError::corrupt("database fermato");
}

bool stop(const Guardia* g) {
    return g != nullptr && g->file != nullptr && fermato(*g->file);
}

// Rolls back the transaction open on `db`, if any.
void annulla_transazione(sqlite3* db) {
    if (sqlite3_get_autocommit(db) == 0)
        (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// After a call on `db` that began outside a transaction (`autocommit`), held to `proprio`, which
// ended with `rc`: what it stops, and its answer when it does not stand (SQLite's own failure
// included, read before anything else runs on the connection).
std::optional<StoreError> dopo_la_chiamata(Guardia* g, sqlite3* db, std::uint64_t proprio, int rc) {
    const bool riuscita = rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE;
    const bool mossa = map_faults() != proprio;
    if (!riuscita || mossa) nota_guasti();
    const int primario = rc & 0xff;
    if (g != nullptr && g->file != nullptr &&
        (primario == SQLITE_CORRUPT || primario == SQLITE_NOTADB) && !stop(g)) {
        // This call is answered with what SQLite found; the calls after it with the stop.
        StoreError propria = StoreError::from_sqlite(db, rc);
        ferma(*g->file, Parte::database,
              fmt::format("SQLite lo legge danneggiato: {}", sqlite3_errmsg(db)));
        return propria;
    }
    const bool confermata =
        (rc == SQLITE_DONE || rc == SQLITE_OK) && g != nullptr && g->confermato && !g->dopo_rotto;
    if (stop(g) && !confermata) return fermato_errore(g);
    if (rc == SQLITE_CONSTRAINT_COMMITHOOK || (mossa && !confermata))
        return StoreError::corrupt(
            "una pagina letta non e' piu' nel file: un altro programma lo ha accorciato o "
            "sostituito, o il disco non la legge");
    if (!riuscita) return StoreError::from_sqlite(db, rc);
    return std::nullopt;
}

// After a call that failed: the transaction it opened (it began outside one), or any on a stopped
// file, is rolled back.
void dopo_il_fallimento(const Guardia* g, sqlite3* db, bool autocommit) {
    if (autocommit || stop(g)) annulla_transazione(db);
}

// Whether `sql` is a ROLLBACK (of the transaction, or to a savepoint).
bool annulla(std::string_view sql) {
    while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n' || sql.front() == '\t'))
        sql.remove_prefix(1);
    if (sql.size() < 8) return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (std::toupper(static_cast<unsigned char>(sql[i])) != "ROLLBACK"[i]) return false;
    return true;
}

const char* storage_name(int t) {
    switch (t) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}
StoreError type_error(int col, int got, const char* wanted) {
    return StoreError::io(fmt::format("Invalid column type {} at index: {}, wanted {}",
                                      storage_name(got), col, wanted));
}
}  // namespace

// ---- Statement --------------------------------------------------------------------------------

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = o.db_;
        stmt_ = std::exchange(o.stmt_, nullptr);
        guardia_ = o.guardia_;
        avvio_ = o.avvio_;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

StoreError Statement::fail(int rc) const {
    return StoreError::from_sqlite(db_, rc);
}

Result<void> Statement::bind(int index, const Value& v) {
    int rc = std::visit(
        [&](const auto& x) -> int {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return sqlite3_bind_null(stmt_, index);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return sqlite3_bind_int64(stmt_, index, x);
            } else if constexpr (std::is_same_v<T, double>) {
                return sqlite3_bind_double(stmt_, index, x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return sqlite3_bind_text64(stmt_, index, x.data(), x.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8);
            } else {
                return sqlite3_bind_blob64(stmt_, index, x.bytes.data(), x.bytes.size(),
                                           SQLITE_TRANSIENT);
            }
        },
        v);
    if (rc != SQLITE_OK) return std::unexpected(fail(rc));
    return {};
}

Result<void> Statement::bind_all(std::span<const Value> values) {
    int needed = sqlite3_bind_parameter_count(stmt_);
    if (static_cast<int>(values.size()) != needed) {
        return std::unexpected(StoreError::io(
            fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                        values.size(), needed)));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (auto r = bind(static_cast<int>(i + 1), values[i]); !r) return r;
    }
    return {};
}

Result<bool> Statement::step() {
    if (stop(guardia_)) {
        (void)sqlite3_reset(stmt_);
        annulla_transazione(db_);
        return std::unexpected(fermato_errore(guardia_));
    }
    const bool nuova = sqlite3_stmt_busy(stmt_) == 0;
    if (map_faults() != 0 && nuova) avvio_ = map_faults();
    const bool autocommit = sqlite3_get_autocommit(db_) != 0;
    tieni(guardia_, db_, avvio_);
    const int rc = sqlite3_step(stmt_);
    if (auto e = dopo_la_chiamata(guardia_, db_, avvio_, rc)) {
        (void)sqlite3_reset(stmt_);
        dopo_il_fallimento(guardia_, db_, autocommit);
        return std::unexpected(std::move(*e));
    }
    return rc == SQLITE_ROW;
}

Result<void> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

Result<void> Statement::reset() {
    sqlite3_clear_bindings(stmt_);
    int rc = sqlite3_reset(stmt_);
    if (rc != SQLITE_OK) return std::unexpected(fail(rc));
    return {};
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}
bool Statement::is_null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

Result<std::int64_t> Statement::get_int(int col) const {
    int t = sqlite3_column_type(stmt_, col);
    if (t != SQLITE_INTEGER) return std::unexpected(type_error(col, t, "Integer"));
    return sqlite3_column_int64(stmt_, col);
}

Result<double> Statement::get_double(int col) const {
    int t = sqlite3_column_type(stmt_, col);
    if (t != SQLITE_INTEGER && t != SQLITE_FLOAT)
        return std::unexpected(type_error(col, t, "Real"));
    return sqlite3_column_double(stmt_, col);
}

Result<std::string> Statement::get_text(int col) const {
    auto v = text_view(col);
    if (!v) return std::unexpected(v.error());
    return std::string(*v);
}

Result<std::string_view> Statement::text_view(int col) const {
    int t = sqlite3_column_type(stmt_, col);
    if (t != SQLITE_TEXT) return std::unexpected(type_error(col, t, "Text"));
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::optional<std::int64_t>> Statement::get_opt_int(int col) const {
    if (is_null(col)) return std::optional<std::int64_t>{};
    auto v = get_int(col);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::int64_t>(*v);
}

Result<std::optional<std::string>> Statement::get_opt_text(int col) const {
    if (is_null(col)) return std::optional<std::string>{};
    auto v = get_text(col);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>(std::move(*v));
}

Value Statement::get_value(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(stmt_, col);
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt_, col);
        case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
            return std::string(p ? p : "",
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
        }
        case SQLITE_BLOB: {
            auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
            auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
            return Blob{std::vector<std::uint8_t>(p, p + n)};
        }
        default:
            return std::monostate{};
    }
}

std::string Statement::column_name(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? n : "";
}

// ---- Connection -------------------------------------------------------------------------------

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        delete guardia_;
        db_ = std::exchange(o.db_, nullptr);
        guardia_ = std::exchange(o.guardia_, nullptr);
    }
    return *this;
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
    delete guardia_;
}

namespace {
Result<Connection> open_connection(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                             shared_map_vfs());
    if (rc != SQLITE_OK) {
        auto err = StoreError::from_sqlite(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(err));
    }
    sqlite3_extended_result_codes(db, 1);
    auto* guardia = new Guardia{};
    guardia->file = file_di(db);
    sqlite3_commit_hook(db, al_commit, guardia);
    // The log is emptied through the program's one place for it (checkpoint.hpp), not by SQLite.
    sqlite3_wal_hook(db, dopo_commit, guardia);
    return Connection(db, guardia);
}
}  // namespace

Result<Connection> Connection::open(const std::string& path, bool create) {
    return open_connection(path, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0));
}

Result<Connection> Connection::open_read_only(const std::string& path) {
    return open_connection(path, SQLITE_OPEN_READONLY);
}

Result<Statement> Connection::prepare(std::string_view sql) const {
    if (stop(guardia_)) {
        annulla_transazione(db_);
        return std::unexpected(fermato_errore(guardia_));
    }
    sqlite3_stmt* stmt = nullptr;
    const std::uint64_t prima = map_faults();  // it reads the schema
    const bool autocommit = sqlite3_get_autocommit(db_) != 0;
    tieni(guardia_, db_, prima);
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (auto e = dopo_la_chiamata(guardia_, db_, prima, rc)) {
        if (stmt) sqlite3_finalize(stmt);
        dopo_il_fallimento(guardia_, db_, autocommit);
        return std::unexpected(std::move(*e));
    }
    if (!stmt) return std::unexpected(StoreError::io("empty SQL statement"));
    return Statement(db_, stmt, guardia_);
}

Result<void> Connection::exec(std::string_view sql) const {
    if (stop(guardia_)) {
        // A ROLLBACK is what a stopped file asks for: done, whatever it names.
        annulla_transazione(db_);
        if (annulla(sql)) return {};
        return std::unexpected(fermato_errore(guardia_));
    }
    std::string s(sql);
    const std::uint64_t prima = map_faults();
    const bool autocommit = sqlite3_get_autocommit(db_) != 0;
    tieni(guardia_, db_, prima);
    const int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, nullptr);
    if (auto e = dopo_la_chiamata(guardia_, db_, prima, rc)) {
        dopo_il_fallimento(guardia_, db_, autocommit);
        return std::unexpected(std::move(*e));
    }
    return {};
}

Result<void> Connection::run(std::string_view sql, std::span<const Value> params) const {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(params); !b) return b;
    return st->run();
}

Result<std::optional<Value>> Connection::scalar(std::string_view sql,
                                                std::initializer_list<Value> params) const {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(std::span<const Value>(params.begin(), params.size())); !b)
        return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Value>{};
    return std::optional<Value>(st->get_value(0));
}

bool Connection::in_transaction() const {
    return db_ && sqlite3_get_autocommit(db_) == 0;
}
std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}
std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

// ---- Savepoint --------------------------------------------------------------------------------

Result<Savepoint> Savepoint::begin(const Connection& conn, std::string name) {
    const bool outermost = !conn.in_transaction();
    if (auto r = conn.exec(fmt::format("SAVEPOINT \"{}\"", name)); !r)
        return std::unexpected(r.error());
    return Savepoint(&conn, std::move(name), outermost);
}

Savepoint::~Savepoint() {
    if (conn_) (void)rollback();
}

Result<void> Savepoint::release() {
    if (!conn_) return {};
    auto r = conn_->exec(fmt::format("RELEASE \"{}\"", name_));
    if (r) conn_ = nullptr;
    return r;
}

Result<void> Savepoint::rollback() {
    if (!conn_) return {};
    const Connection* conn = std::exchange(conn_, nullptr);
    auto r = conn->exec(fmt::format("ROLLBACK TO \"{}\"", name_));
    if (!r) {
        if (outermost_ && conn->in_transaction()) (void)conn->exec("ROLLBACK");
        return r;
    }
    // A stopped file rolls the whole transaction back: nothing is left to release.
    if (!conn->in_transaction()) return {};
    return conn->exec(fmt::format("RELEASE \"{}\"", name_));
}

}  // namespace store::sql
