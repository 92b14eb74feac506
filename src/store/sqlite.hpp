#pragma once
// Thin RAII layer over the SQLite C API used by every module of the core: a connection, prepared
// statements with bound values, typed column reads, and the transaction rule `transazione`.
// Every failure is a StoreError (see error.hpp). Values are always bound, never spliced into SQL.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace store::sql {

template <class T>
using Result = std::expected<T, StoreError>;

// An SQL value: NULL, INTEGER, REAL, TEXT or BLOB.
struct Blob {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Blob&) const = default;
};
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

inline Value null() {
    return std::monostate{};
}
inline Value integer(std::int64_t v) {
    return v;
}
inline Value text(std::string v) {
    return v;
}
template <class T>
Value opt(const std::optional<T>& v) {
    if (!v) return std::monostate{};
    if constexpr (std::is_integral_v<T>)
        return static_cast<std::int64_t>(*v);
    else
        return Value(*v);
}

// A connection's watch over the faults of the shared map (shared_map.hpp): the count of faults
// when its transaction began, and what the call running now is held to.
struct Guardia;

class Statement {
  public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt, Guardia* guardia = nullptr)
        : db_(db), stmt_(stmt), guardia_(guardia) {}
    Statement(Statement&& o) noexcept
        : db_(o.db_),
          stmt_(std::exchange(o.stmt_, nullptr)),
          guardia_(o.guardia_),
          avvio_(o.avvio_) {}
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds ?index (1-based).
    Result<void> bind(int index, const Value& v);
    // Binds ?1..?n in order; fails when the count differs from the statement's parameters.
    Result<void> bind_all(std::span<const Value> values);
    // Advances: true when a row is available, false when done.
    Result<bool> step();
    // Runs a statement that returns no rows (steps until done).
    Result<void> run();
    Result<void> reset();

    int column_count() const;
    bool is_null(int col) const;
    // Typed reads: a value of another storage class than the one asked for is an Io failure.
    Result<std::int64_t> get_int(int col) const;
    Result<double> get_double(int col) const;  // INTEGER or REAL
    Result<std::string> get_text(int col) const;
    // The same text in SQLite's own buffer, valid until the statement steps, resets or ends.
    Result<std::string_view> text_view(int col) const;
    Result<std::optional<std::int64_t>> get_opt_int(int col) const;
    Result<std::optional<std::string>> get_opt_text(int col) const;
    Value get_value(int col) const;
    std::string column_name(int col) const;

    sqlite3_stmt* handle() const { return stmt_; }

  private:
    StoreError fail(int rc) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    Guardia* guardia_ = nullptr;
    std::uint64_t avvio_ = 0;  // the map's faults counted when the statement's run began
};

class Connection {
  public:
    Connection() = default;
    Connection(sqlite3* db, Guardia* guardia) : db_(db), guardia_(guardia) {}
    Connection(Connection&& o) noexcept
        : db_(std::exchange(o.db_, nullptr)), guardia_(std::exchange(o.guardia_, nullptr)) {}
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens (creating when asked) a database file; ":memory:" for an in-memory database. The
    // connection is opened without SQLite's own mutex: its owner serialises access.
    static Result<Connection> open(const std::string& path, bool create = true);
    // Opens an existing database file for reading only: every statement that would write to it
    // fails with SQLITE_READONLY, before it changes anything.
    static Result<Connection> open_read_only(const std::string& path);

    Result<Statement> prepare(std::string_view sql) const;
    // Runs one or more statements without parameters. Answered as failed, it leaves no
    // transaction that it opened (a BEGIN or an outermost SAVEPOINT whose answer a fault of the
    // map turned into a failure is rolled back). On a stopped database file (shared_map.hpp) a
    // ROLLBACK rolls the whole transaction back and answers done; anything else is refused.
    Result<void> exec(std::string_view sql) const;
    // Prepares, binds and runs a statement that returns no rows.
    Result<void> run(std::string_view sql, std::span<const Value> params = {}) const;
    Result<void> run(std::string_view sql, std::initializer_list<Value> params) const {
        return run(sql, std::span<const Value>(params.begin(), params.size()));
    }
    // First column of the first row, or nullopt when there is no row.
    Result<std::optional<Value>> scalar(std::string_view sql,
                                        std::initializer_list<Value> params = {}) const;

    bool in_transaction() const;  // not in autocommit mode
    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

  private:
    sqlite3* db_ = nullptr;
    Guardia* guardia_ = nullptr;
};

// Runs `step(conn)` inside one transaction. When a transaction is already open the step joins it
// (no BEGIN, COMMIT or ROLLBACK here). Otherwise BEGIN DEFERRED; the step's error rolls back and is
// returned; a failed COMMIT rolls back and is returned as the caller's error type, which must be
// constructible from a StoreError. An exception from the step rolls back and goes on. A BEGIN
// answered as failed leaves no transaction open (Connection::exec rolls back one it opened), so
// that no later call joins it.
template <class F>
auto transazione(const Connection& conn, F&& step) -> std::invoke_result_t<F&, const Connection&> {
    using R = std::invoke_result_t<F&, const Connection&>;
    using E = typename R::error_type;
    if (conn.in_transaction()) return step(conn);
    if (auto b = conn.exec("BEGIN DEFERRED"); !b) return std::unexpected(E(std::move(b.error())));
    // A step that throws must not leave the transaction open for every later call to join.
    R result = [&]() -> R {
        try {
            return step(conn);
        } catch (...) {
            (void)conn.exec("ROLLBACK");
            throw;
        }
    }();
    if (!result) {
        (void)conn.exec("ROLLBACK");
        return result;
    }
    if (auto c = conn.exec("COMMIT"); !c) {
        if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
        return std::unexpected(E(std::move(c.error())));
    }
    return result;
}

// A named savepoint that rolls back to itself and releases in its destructor unless released.
class Savepoint {
  public:
    static Result<Savepoint> begin(const Connection& conn, std::string name);
    Savepoint(Savepoint&& o) noexcept
        : conn_(std::exchange(o.conn_, nullptr)),
          name_(std::move(o.name_)),
          outermost_(o.outermost_) {}
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();
    Result<void> release();
    // Rolls back to the savepoint and releases it. When the rollback itself fails the savepoint is
    // not released (that would commit the work of an outermost savepoint): a savepoint that opened
    // the transaction rolls the whole transaction back instead.
    Result<void> rollback();

  private:
    Savepoint(const Connection* c, std::string n, bool outermost)
        : conn_(c), name_(std::move(n)), outermost_(outermost) {}
    const Connection* conn_ = nullptr;
    std::string name_;
    bool outermost_ = false;  // no transaction was open when it began
};

}  // namespace store::sql

namespace store {
// The transaction rule, also as store::transazione.
using sql::transazione;
}  // namespace store
