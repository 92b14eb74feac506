/*
 * Checks how the connection layer turns SQLite result codes into StoreError values, binds and
 * reads typed values, and starts, joins, commits and undoes transactions. Tests that need one
 * connection run on an in-memory database; those that depend on another connection's lock, or on
 * what it can read, use a file. Where plain SQL would not fail at the wanted moment, a SQLite hook
 * set on the raw handle (a statement trace or an authorizer) forces the failure, and is taken off
 * again before the outcome is checked.
 */
#include "store/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string_view>

#include "fixtures/temp_dir.hpp"
#include "store/sigbus.hpp"

namespace {

using store::StoreError;
using store::sql::Connection;
using store::sql::Value;
using Kind = StoreError::Kind;

// SQLite gives every open of ":memory:" a private, empty database, so tests share no tables and
// the rows vanish with the connection.
Connection mem() {
    auto c = Connection::open(":memory:");
    EXPECT_TRUE(c);
    return std::move(*c);
}

TEST(StoreErrorMapping, PrimaryCodesAndMessages) {
    struct Case {
        int rc;
        const char* code;
        const char* message;
    } cases[] = {
        {SQLITE_BUSY, "db/locked", "database occupato da un altro processo"},
        {SQLITE_LOCKED_SHAREDCACHE, "db/locked", "database occupato da un altro processo"},
        {SQLITE_BUSY_SNAPSHOT, "db/locked", "database occupato da un altro processo"},
        {SQLITE_CORRUPT, "db/corrupt", "database illeggibile o corrotto: boom"},
        {SQLITE_NOTADB, "db/corrupt", "database illeggibile o corrotto: boom"},
        {SQLITE_CONSTRAINT_FOREIGNKEY, "db/constraint",
         "chiave gia' presente: add non sovrascrive"},
        {SQLITE_FULL, "db/io", "errore di accesso al file: boom"},
        {SQLITE_MISMATCH, "db/io", "errore di accesso al file: boom"},
    };
    // Extended codes must land with their primary code, which SQLite keeps in the low byte:
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY. The detail "boom" shows up
    // only in the corrupt and io messages; the locked and constraint ones are fixed texts.
    for (const auto& c : cases) {
        auto e = StoreError::from_sqlite(c.rc, "boom");
        EXPECT_STREQ(e.code(), c.code) << c.rc;
        EXPECT_EQ(e.message(), c.message) << c.rc;
    }
    EXPECT_EQ(StoreError::missing_key("vaultId").message(),
              "documento senza la proprieta' chiave \u00abvaultId\u00bb");
    EXPECT_EQ(StoreError::schema_too_new(2, 1).message(),
              "database allo schema 2, questa versione ne conosce solo fino a 1");
    EXPECT_EQ(StoreError::unknown_index("byVaultStarted").message(),
              "indice sconosciuto: byVaultStarted");
}

TEST(Connection, BindingsTypesAndConstraints) {
    auto db = mem();
    ASSERT_TRUE(
        db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, score REAL)"));
    ASSERT_TRUE(db.run("INSERT INTO t (name, score) VALUES (?1, ?2)", {Value("a"), Value(1.5)}));
    // The id was left out of the insert, so SQLite assigns it: 1 for the first row of an empty
    // table.
    EXPECT_EQ(db.last_insert_rowid(), 1);

    auto dup = db.run("INSERT INTO t (name) VALUES (?1)", {Value("a")});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind, Kind::Constraint);
    // A NULL in a NOT NULL column gives the same kind as the duplicate name above, so callers
    // cannot tell the two apart by kind.
    auto notnull = db.run("INSERT INTO t (name) VALUES (?1)", {store::sql::null()});
    ASSERT_FALSE(notnull);
    EXPECT_EQ(notnull.error().kind, Kind::Constraint);

    // One value for two parameters has to be refused by the layer: SQLite itself reads an unbound
    // ?2 as NULL, and the query would then quietly match no row.
    auto wrong = db.run("SELECT * FROM t WHERE id = ?1 AND name = ?2", {Value(std::int64_t{1})});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(
        wrong.error().message(),
        "errore di accesso al file: Wrong number of parameters passed to query. Got 1, needed 2");

    auto st = db.prepare("SELECT id, name, score FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get_int(0), 1);
    EXPECT_EQ(*st->get_text(1), "a");
    EXPECT_DOUBLE_EQ(*st->get_double(2), 1.5);
    // Column 1 holds the text "a". SQLite's own integer accessor would convert it to 0, whereas
    // get_int answers an error when the stored type differs.
    auto bad = st->get_int(1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Kind::Io);

    // Bad SQL fails at prepare, before any step, and SQLite's own wording is kept in the error's
    // text.
    auto syntax = db.prepare("SELEC 1");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().kind, Kind::Io);
    EXPECT_NE(syntax.error().text.find("syntax error"), std::string::npos);
}

using R = std::expected<int, StoreError>;

TEST(Transazione, CommitRollbackAndJoin) {
    auto db = mem();
    ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
    // Two dereferences: the first unwraps the expected result, the second the optional value. It
    // reads through the same connection, so uncommitted rows are counted too.
    auto count = [&] { return std::get<std::int64_t>(**db.scalar("SELECT count(*) FROM t")); };

    auto ok = store::sql::transazione(db, [](const Connection& c) -> R {
        EXPECT_TRUE(c.in_transaction());
        if (auto r = c.run("INSERT INTO t VALUES (1)"); !r) return std::unexpected(r.error());
        return 7;
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count(), 1);

    // The insert itself goes through; it is the error returned by the callback that undoes it, so
    // the count stays at 1.
    auto failed = store::sql::transazione(db, [](const Connection& c) -> R {
        (void)c.run("INSERT INTO t VALUES (2)");
        return std::unexpected(StoreError::constraint());
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(db.in_transaction());

    // Joining an open transaction: no BEGIN/COMMIT/ROLLBACK of its own.
    ASSERT_TRUE(db.exec("BEGIN"));
    auto inner = store::sql::transazione(db, [](const Connection& c) -> R {
        (void)c.run("INSERT INTO t VALUES (3)");
        return std::unexpected(StoreError::constraint());
    });
    ASSERT_FALSE(inner);
    EXPECT_TRUE(db.in_transaction());
    // One row committed earlier plus the pending 3. The joined call passes its error on but leaves
    // the decision to the owner of the outer BEGIN, whose ROLLBACK brings the count back to 1.
    EXPECT_EQ(count(), 2);  // the inner insert stays in the outer transaction
    ASSERT_TRUE(db.exec("ROLLBACK"));
    EXPECT_EQ(count(), 1);
}

// An exception must reach the caller unchanged, and the transaction must be closed on the way out;
// otherwise the connection would stay inside it and later calls would join it.
TEST(Transazione, ThrowingStepRollsBack) {
    auto db = mem();
    ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
    EXPECT_THROW((void)store::sql::transazione(db,
                                               [](const Connection& c) -> R {
                                                   (void)c.run("INSERT INTO t VALUES (1)");
                                                   throw std::runtime_error("boom");
                                               }),
                 std::runtime_error);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(std::get<std::int64_t>(**db.scalar("SELECT count(*) FROM t")), 0);
}

TEST(Transazione, BusyDatabaseIsLocked) {
    auto dir = std::filesystem::temp_directory_path() / ("qv-sqlite-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = (dir / "t.db").string();
    auto a = Connection::open(path);
    auto b = Connection::open(path);
    ASSERT_TRUE(a && b);
    // BEGIN IMMEDIATE takes the write lock at once, and it is held until the COMMIT below, so the
    // other connection cannot write in between.
    ASSERT_TRUE(a->exec("CREATE TABLE t (v INTEGER); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
    auto r = store::sql::transazione(*b, [](const Connection& c) -> R {
        if (auto w = c.run("INSERT INTO t VALUES (2)"); !w) return std::unexpected(w.error());
        return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code(), "db/locked");
    ASSERT_TRUE(a->exec("COMMIT"));
    std::filesystem::remove_all(dir);
}

// Another thread's fault of the map counted while this connection's BEGIN (or the SAVEPOINT that
// opens its transaction) runs: SQLite opens the transaction, and the call is answered as failed.
// Before, nothing rolled it back: every later transazione joined it, answered its writes as done
// and never committed them. The failed call now leaves no transaction, and the next one commits.
int conta_all_avvio(unsigned, void* parola, void* stmt, void*) {
    // For SQLITE_TRACE_STMT the third argument is the statement starting to run; the second is the
    // context pointer given at registration, here the word to look for. Matching the prefix also
    // catches longer forms such as BEGIN IMMEDIATE.
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr && std::string_view(sql).starts_with(static_cast<const char*>(parola)))
        store::sigbus::conta();
    return 0;
}

TEST(Transazione, AFaultDuringTheStartOfATransactionLeavesNoneOpen) {
    qvtest::TempDir dir;
    const std::string path = (dir / "t.db").string();
    auto w = Connection::open(path);
    auto r = Connection::open(path);
    ASSERT_TRUE(w && r);
    ASSERT_TRUE(w->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER)"));
    // Counts through the second connection, which sees only committed rows; counting through the
    // writer would also include rows of a transaction left open.
    auto count = [&] { return std::get<std::int64_t>(**r->scalar("SELECT count(*) FROM t")); };
    std::int64_t v = 0;
    auto insert = [&](const Connection& c) -> R {
        if (auto i = c.run("INSERT INTO t VALUES (?1)", {Value(++v)}); !i)
            return std::unexpected(i.error());
        return 1;
    };
    for (const char* start : {"BEGIN", "SAVEPOINT"}) {
        SCOPED_TRACE(start);
        // The const_cast only fits the void* context parameter; the callback just reads the word.
        sqlite3_trace_v2(w->handle(), SQLITE_TRACE_STMT, conta_all_avvio, const_cast<char*>(start));
        if (std::string_view(start) == "BEGIN") {
            auto failed = store::sql::transazione(*w, insert);
            ASSERT_FALSE(failed);
            EXPECT_STREQ(failed.error().code(), "db/corrupt");
        } else {
            // Outside a transaction, SAVEPOINT opens one by itself, so a failed begin has as much
            // to undo as a failed BEGIN.
            EXPECT_FALSE(store::sql::Savepoint::begin(*w, "sp"));
        }
        // The trace has to go before the retry, or in the BEGIN round the retry's own start would
        // count another fault and fail as well.
        sqlite3_trace_v2(w->handle(), 0, nullptr, nullptr);
        EXPECT_FALSE(w->in_transaction());
        const auto before = count();
        ASSERT_TRUE(store::sql::transazione(*w, insert));
        EXPECT_EQ(count(), before + 1);  // committed: another connection reads it
        EXPECT_FALSE(w->in_transaction());
    }
}

TEST(Savepoint, RollsBackUnlessReleased) {
    auto db = mem();
    ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
    {
        auto sp = store::sql::Savepoint::begin(db, "sp");
        ASSERT_TRUE(sp);
        ASSERT_TRUE(db.run("INSERT INTO t VALUES (1)"));
    }
    EXPECT_EQ(std::get<std::int64_t>(**db.scalar("SELECT count(*) FROM t")), 0);
    {
        auto sp = store::sql::Savepoint::begin(db, "sp");
        ASSERT_TRUE(db.run("INSERT INTO t VALUES (1)"));
        // Releasing the outermost savepoint commits its work, and the guard's destructor must then
        // leave the row alone. In the block above no release happens, so leaving the scope undoes
        // the insert.
        ASSERT_TRUE(sp->release());
    }
    EXPECT_EQ(std::get<std::int64_t>(**db.scalar("SELECT count(*) FROM t")), 1);
}

}  // namespace

namespace {

// For SQLITE_SAVEPOINT the first string is the operation and the second the savepoint's name, so
// this denies ROLLBACK TO alone. A plain ROLLBACK is reported as SQLITE_TRANSACTION and still
// passes.
int deny_savepoint_rollback(void*, int action, const char* a, const char*, const char*,
                            const char*) {
    return action == SQLITE_SAVEPOINT && a && std::string_view(a) == "ROLLBACK" ? SQLITE_DENY
                                                                                : SQLITE_OK;
}

// After a refused ROLLBACK TO, merely releasing the outermost savepoint would commit the row that
// was meant to be undone. The whole transaction has to be dropped instead: by the end of the scope
// none is open and the count is 0.
TEST(Savepoint, FailedRollbackOfOutermostNeverCommits) {
    auto db = mem();
    ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
    {
        auto sp = store::sql::Savepoint::begin(db, "sp");
        ASSERT_TRUE(sp);
        ASSERT_TRUE(db.run("INSERT INTO t VALUES (1)"));
        sqlite3_set_authorizer(db.handle(), deny_savepoint_rollback, nullptr);
        EXPECT_FALSE(sp->rollback());
        sqlite3_set_authorizer(db.handle(), nullptr, nullptr);
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(std::get<std::int64_t>(**db.scalar("SELECT count(*) FROM t")), 0);
}

}  // namespace
