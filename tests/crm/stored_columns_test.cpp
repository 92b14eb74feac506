// The table of kinds (crm/stored_columns.hpp) against the schema: every column of every gym table
// of a database at the current schema has its kind, with the schema's type and NOT NULL, and the
// table names no column the schema lacks; the export carries exactly the columns the table says
// travel, in its order. Then each kind's judge on the texts it takes, rewrites and finds no
// meaning in.

#include "crm/stored.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crm/backup.hpp"
#include "crm/migrations.hpp"
#include "crm/schema.hpp"
#include "fixtures/crm/builders.hpp"

namespace stored_columns_test {
namespace {

using namespace crm_fixtures;
namespace stored = crm::stored;
using stored::Kind;
using stored::Value;

TEST(StoredColumns, EveryColumnOfEveryTableHasItsKindAndTheSchemasTypeAndNotNull) {
    TempDir dir;
    auto s = crm::open_database(dir.path / "bravon.db");
    ASSERT_TRUE(s) << s.error().message();
    const Connection& c = s->conn();

    std::set<std::pair<std::string, std::string>> in_schema;
    for (const auto table : crm::schema::TABLES) {
        // Every column, the generated list copies among them (hidden 2 or 3).
        for (const auto& row : dump(c, fmt::format("SELECT name, upper(type), \"notnull\", hidden "
                                                   "FROM pragma_table_xinfo('{}')",
                                                   table))) {
            const auto bar1 = row.find('|'), bar2 = row.find('|', bar1 + 1),
                       bar3 = row.find('|', bar2 + 1);
            const std::string name = row.substr(0, bar1);
            const std::string type = row.substr(bar1 + 1, bar2 - bar1 - 1);
            const bool not_null = row.substr(bar2 + 1, bar3 - bar2 - 1) == "1";
            const bool generated = row.substr(bar3 + 1) != "0";
            SCOPED_TRACE(fmt::format("{}.{}", table, name));
            in_schema.emplace(std::string(table), name);
            const stored::Column* k = stored::column(table, name);
            ASSERT_NE(k, nullptr) << "a column without its kind";
            EXPECT_EQ(k->kind == Kind::copy, generated);
            if (k->kind == Kind::copy || k->kind == Kind::reply || k->kind == Kind::setting)
                continue;
            EXPECT_EQ(k->integer(), type == "INTEGER") << type;
            // A primary key's NOT NULL is its own (an INTEGER PRIMARY KEY holds no NULL).
            if (k->kind != Kind::key) {
                EXPECT_EQ(k->not_null, not_null);
            }
            if (k->kind == Kind::number) {
                EXPECT_LE(k->min, k->max);
            }
            if (k->kind == Kind::choice || k->kind == Kind::reasons || k->kind == Kind::warnings) {
                EXPECT_FALSE(k->values.empty());
            }
            // What a missing value becomes is itself a meaning of the column.
            if (k->writer == stored::Writer::program && k->missing_on_restore) {
                EXPECT_TRUE(stored::judge(*k, stored::missing(*k)));
            }
        }
    }
    for (const auto& k : stored::columns())
        EXPECT_TRUE(in_schema.contains({std::string(k.table), std::string(k.name)}))
            << k.table << "." << k.name << " is not in the schema";
    EXPECT_EQ(in_schema.size(), stored::columns().size());

    // The export's columns are the table's that travel, in its order, table by table.
    for (const auto& t : crm::backup::export_tables()) {
        std::vector<std::string_view> travel;
        for (const auto& k : stored::columns())
            if (k.table == t.name && k.travels) travel.push_back(k.name);
        EXPECT_EQ(std::vector<std::string_view>(t.columns.begin(), t.columns.end()), travel)
            << t.name;
    }
}

// Each kind's judge: the program's form as it is, a plain meaning in the program's form, a
// missing value, no meaning (none).
TEST(StoredColumns, EachKindsJudgeTakesRewritesOrFindsNoMeaning) {
    struct Case {
        const char* table;
        const char* column;
        Value stored;
        std::optional<Value> meaning;  // none: no meaning
    };
    const auto t = [](const char* s) { return Value(std::string(s)); };
    const auto n = [](std::int64_t i) { return Value(i); };
    const Value null;
    const Case cases[] = {
        // date
        {"members", "birth_date", t("1990-05-06"), t("1990-05-06")},
        {"members", "birth_date", t("2026-1-1"), t("2026-01-01")},
        {"members", "birth_date", t("2026-01-1"), t("2026-01-01")},
        {"members", "birth_date", t("2026-12-18T00:00"), t("2026-12-18")},
        {"members", "birth_date", t("2026-1-5 08:00:00"), t("2026-01-05")},
        {"members", "birth_date", t(""), null},
        {"members", "birth_date", t("2027-02-30"), std::nullopt},
        {"members", "birth_date", t("2026-001-01"), std::nullopt},
        {"members", "birth_date", t("26-1-1"), std::nullopt},
        {"members", "birth_date", t("ieri"), std::nullopt},
        {"medical_certificates", "expires_on", t(""), t("")},
        {"subscriptions", "start_date", t(""), std::nullopt},
        // time, weekdays
        {"agenda_series", "start_time", t("7:00"), t("07:00")},
        {"agenda_series", "start_time", t("18:30:00"), t("18:30")},
        {"agenda_series", "start_time", t(""), null},
        {"agenda_series", "start_time", t("18.30"), std::nullopt},
        {"agenda_series", "by_weekday", t("th, mo,MO"), t("MO,TH")},
        {"agenda_series", "by_weekday", t(""), null},
        {"agenda_series", "by_weekday", t("MO,XX"), std::nullopt},
        // numbers, amounts, switches, choices
        {"agenda_series", "interval", n(1), n(1)},
        {"agenda_series", "interval", n(99), n(99)},
        {"agenda_series", "interval", n(0), std::nullopt},
        {"agenda_series", "interval", n(100), std::nullopt},
        {"agenda_series", "interval", t(""), std::nullopt},
        {"agenda_series", "duration_min", t(""), null},
        {"agenda_series", "duration_min", n(4), std::nullopt},
        {"agenda_series", "capacity", n(1000), std::nullopt},
        {"subscriptions", "entries_total", t(""), null},
        {"subscriptions", "entries_total", n(0), std::nullopt},
        {"plans", "price_cents", t(""), n(0)},
        {"plans", "price_cents", n(-5), std::nullopt},
        {"subscriptions", "refund_cents", t(""), null},
        {"plans", "active", n(2), n(1)},
        {"plans", "active", t("si"), std::nullopt},
        {"members", "sex", t("F"), t("F")},
        {"members", "sex", t("Q"), std::nullopt},
        {"crm_devices", "kind", t("postazione"), t("postazione")},
        {"crm_devices", "kind", t("telefono"), std::nullopt},
        {"subscriptions", "duration_unit", t("week"), t("week")},
        // instants the program stamps, a pass's local time
        {"members", "created_at", t("2024-01-01T08:00:00Z"), t("2024-01-01T08:00:00Z")},
        {"members", "created_at", t("2024-01-01 09:00:00+01:00"), t("2024-01-01T08:00:00Z")},
        {"members", "created_at", t("2024-01-01T08:00"), t("2024-01-01T08:00:00Z")},
        {"members", "created_at", t("2024-01-01"), t("2024-01-01T00:00:00Z")},
        {"members", "created_at", t(""), std::nullopt},
        {"members", "archived_at", t("si"), std::nullopt},
        {"crm_visits", "at", t("2024-03-04 18:20:00"), t("2024-03-04T18:20:00")},
        {"crm_visits", "at", t("2024-03-04T18:20"), t("2024-03-04T18:20:00")},
        {"crm_visits", "at", t("2024-03-04"), t("2024-03-04")},
        {"crm_visits", "at", t("ieri sera"), std::nullopt},
        // codes the program writes
        {"crm_bookings", "forced", t("certificate, Subscription"), t("subscription,certificate")},
        {"crm_bookings", "forced", t(""), null},
        {"crm_bookings", "forced", t("forza"), std::nullopt},
        {"crm_visits", "warnings", t("[]"), t("[]")},
        {"crm_visits", "warnings", t("[ \"certificate\" ]"), t("[\"certificate\"]")},
        {"crm_visits", "warnings", t("[\"altro\"]"), std::nullopt},
        {"crm_visits", "warnings", t("nessuno"), std::nullopt},
        {"plans", "rules", t("{ \"entries\": 10 }"), t("{\"entries\":10}")},
        {"plans", "rules", t("[1,2]"), std::nullopt},
        // any text
        {"members", "first_name", t(""), t("")},
        {"members", "notes", t("2026-1-1"), t("2026-1-1")},
    };
    for (const auto& k : cases) {
        const stored::Column* c = stored::column(k.table, k.column);
        ASSERT_NE(c, nullptr) << k.table << "." << k.column;
        const auto meaning = stored::judge(*c, stored::as_held(*c, k.stored));
        EXPECT_EQ(meaning, k.meaning) << k.table << "." << k.column << " "
                                      << fmt::format("{}", std::get_if<std::string>(&k.stored)
                                                               ? std::get<std::string>(k.stored)
                                                               : "(number)");
    }
    // What has no meaning in a program's column becomes its missing value.
    EXPECT_EQ(stored::missing(stored::of("members", "created_at")), t("1970-01-01T00:00:00Z"));
    EXPECT_EQ(stored::missing(stored::of("crm_visits", "warnings")), t("[]"));
    EXPECT_EQ(stored::missing(stored::of("crm_bookings", "forced")), null);
    EXPECT_EQ(stored::missing(stored::of("crm_devices", "kind")), t("tablet"));
    EXPECT_EQ(stored::missing(stored::of("plans", "rules")), t("{}"));
}

}  // namespace
}  // namespace stored_columns_test
