// The described argument records against the dispatcher's rows: each sub-command that reads a
// record is described, with the record it reads (its fields come from the record's own table).

#include "crm/arg_records.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "crm/dispatch.hpp"
#include "crm/migrations.hpp"

namespace {

using namespace crm::dispatch;

TEST(ArgRecordsTest, EveryRowThatReadsARecordIsDescribedAsItReadsIt) {
    auto conn = store::sql::Connection::open(":memory:");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(crm::migrations::migrate(*conn));

    std::map<std::string_view, const ArgRecord*> described;
    for (const auto& r : argument_records()) {
        EXPECT_TRUE(described.emplace(r.cmd, &r).second) << "twice: " << r.cmd;
        for (const auto& f : r.fields) EXPECT_FALSE(f.key.empty()) << r.cmd;
    }

    int rows = 0;
    auto check = [&](std::string_view cmd) {
        SCOPED_TRACE(std::string(cmd));
        // A value that no record reads names the record in its refusal.
        auto r = dispatch(*conn, cmd, Json(true), "2025-03-01T10:00:00Z");
        const std::string message = r ? std::string() : r.error().message;
        const auto at = message.find("expected struct ");
        const auto it = described.find(cmd);
        if (at == std::string::npos) {
            if (it != described.end()) {
                EXPECT_TRUE(it->second->record.empty()) << message;
            }
            return;
        }
        ++rows;
        ASSERT_NE(it, described.end()) << "a row reads a record that is not described";
        EXPECT_EQ(message.substr(at + 16), it->second->record);
    };
    for (auto cmd : WRITE_COMMANDS) check(cmd);
    for (auto cmd : READ_COMMANDS) check(cmd);
    EXPECT_GT(rows, 60);
}

}  // namespace
