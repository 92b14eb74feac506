#include "crm/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using crm::CrmError;
using crm::Result;
using crm::query::Row;
using store::sql::Connection;
using store::sql::Statement;

Connection table_with(const char* rows) {
    auto conn = Connection::open(":memory:");
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->exec("CREATE TABLE t (n, s)"));
    EXPECT_TRUE(conn->exec(std::string("INSERT INTO t VALUES ") + rows));
    return std::move(*conn);
}

TEST(QueryWalk, ReadsEveryRowAndStopsAtTheFirstFailure) {
    auto conn = table_with("(1, 'a'), (2, 'b'), ('x', 'c'), (4, X'00FF'), (5, NULL), (6, 'e')");
    auto st = crm::query::prepare(conn, "SELECT n, s FROM t ORDER BY rowid");
    ASSERT_TRUE(st);

    // A value another program stored where the program keeps a whole number reads as 0, a BLOB
    // where it keeps a text as its SQL literal (no meaning, never a failure of the whole walk); a
    // missing text read as one ends the walk with the store's error, even when the callback
    // itself goes on with the fallback value.
    std::vector<std::string> seen;
    auto walked = crm::query::each_row(
        *st, [&](Row& row) { seen.push_back(std::to_string(row.integer(0)) + row.text(1)); });
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().code, "db/io");
    EXPECT_EQ(seen, (std::vector<std::string>{"1a", "2b", "0c", "4X'00FF'", "5"}));

    // A failing callback ends the walk with its own error.
    ASSERT_TRUE(st->reset());
    int calls = 0;
    auto stopped = crm::query::each_row(*st, [&](Row&) -> Result<void> {
        if (++calls == 2) return std::unexpected(CrmError::invalid_input("basta"));
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), CrmError::invalid_input("basta"));
    EXPECT_EQ(calls, 2);
}

TEST(QueryWalk, CollectsRowsInOrder) {
    auto conn = table_with("(3, 'c'), (1, 'a')");
    auto st = crm::query::prepare(conn, "SELECT n, s FROM t ORDER BY n");
    ASSERT_TRUE(st);
    auto texts = crm::query::collect(*st, [](const Statement& s) -> Result<std::string> {
        auto v = crm::query::lift(s.get_text(1));
        if (!v) return std::unexpected(std::move(v.error()));
        return *v + "!";
    });
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, (std::vector<std::string>{"a!", "c!"}));

    auto empty = crm::query::prepare(conn, "SELECT n, s FROM t WHERE n > 10");
    ASSERT_TRUE(empty);
    auto none = crm::query::collect(
        *empty, [](const Statement& s) { return crm::query::lift(s.get_int(0)); });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
