/*
 * Pins how failures become CrmError values, in both code and Italian text. Date parsing is checked
 * on text it accepts and refuses, then store errors built from SQLite result codes are converted,
 * and last a statement failing on an in-memory database sends its error out through a crm::Result.
 */
#include "crm/error.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "commands/cmd_error.hpp"
#include "store/sqlite.hpp"

namespace {

using crm::CrmError;

TEST(ParseDate, QuotesTheTextAsReceived) {
    auto ok = crm::parse_date("startDate", "2024-02-29");
    ASSERT_TRUE(ok);
    // Days since 1970-01-01: 54 * 365 + 13 leap days gives 19723 for 2024-01-01, and 59 more reach
    // 29 February.
    EXPECT_EQ(ok->days(), 19782);

    auto empty = crm::parse_date("from", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), CrmError("crm/invalid-date", "data non valida in from: \u00ab\u00bb"));

    auto loose = crm::parse_date("today", "2025-1-5");
    ASSERT_FALSE(loose);
    EXPECT_EQ(loose.error().code, "crm/invalid-date");
    EXPECT_EQ(loose.error().message, "data non valida in today: \u00ab2025-1-5\u00bb");
}

TEST(CrmErrorConversion, StoreFailuresKeepCodeAndMessage) {
    EXPECT_EQ(CrmError::invalid_input("x"), CrmError("crm/invalid-input", "x"));

    // The store error converts implicitly. SQLite's own text is dropped for a busy database, while
    // the corrupt case below keeps it after a colon.
    CrmError locked = store::StoreError::from_sqlite(SQLITE_BUSY, "database is locked");
    EXPECT_EQ(locked.code, "db/locked");
    EXPECT_EQ(locked.message, "database occupato da un altro processo");
    EXPECT_EQ(CrmError::from_sqlite(SQLITE_CORRUPT, "boom").message,
              "database illeggibile o corrotto: boom");
    // SQLite out of memory has the one code of memory that runs out, in the CRM's and the
    // commands' conversions alike.
    const auto esaurita =
        store::StoreError::from_sqlite(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
    EXPECT_EQ(CrmError(esaurita), CrmError::out_of_memory());
    EXPECT_EQ(commands::cmd_error_from_store(esaurita).code, "app/memoria");
    EXPECT_EQ(CrmError(store::StoreError::from_sqlite(SQLITE_IOERR, "disk I/O error")).code,
              "db/io");

    // A failed statement propagates straight into a CRM result.
    auto conn = store::sql::Connection::open(":memory:");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
    auto op = [&]() -> crm::Result<int> {
        // NULL breaks the NOT NULL column, so run fails and its store error turns into a CrmError
        // inside the returned result.
        if (auto r = conn->run("INSERT INTO t (v) VALUES (NULL)"); !r)
            return std::unexpected(r.error());
        return 1;
    };
    auto r = op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "db/constraint");
    EXPECT_EQ(r.error().message, store::StoreError::constraint().message());
}

}  // namespace
