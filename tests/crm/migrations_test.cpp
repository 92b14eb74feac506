// Opening databases whose gym tables stand at an older CRM schema version.

#include "crm/migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "crm/backup.hpp"
#include "crm/opening_judge.hpp"
#include "fixtures/crm/builders.hpp"
#include "list_gym.hpp"

namespace {

using namespace crm_fixtures;
namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Every row of every gym table that exists, in the columns the table has now.
std::map<std::string, std::vector<std::string>> snapshot(const Connection& c) {
    std::map<std::string, std::vector<std::string>> out;
    // A column is read by the name it has at the time of the call, so the same helper works on a
    // gym of any schema version. The maps of two calls compare equal only if tables, columns, row
    // values and row order agree.
    for (std::string_view t : crm::schema::TABLES) {
        std::string cols;
        for (const auto& name :
             dump(c, fmt::format("SELECT name FROM pragma_table_info('{}')", t))) {
            if (!cols.empty()) cols += ", ";
            cols += '"' + name + '"';
        }
        if (cols.empty()) continue;
        out[std::string(t)] = dump(c, fmt::format("SELECT {} FROM {} ORDER BY 1, 2", cols, t));
    }
    return out;
}

// Gives the SQL text of the gym's tables and indexes under the single key "schema", in the same
// map type as snapshot, so that a test can hold both side by side. The filter looks at tbl_name as
// well as name because an index has a name of its own and is tied to its table only through
// tbl_name.
std::map<std::string, std::vector<std::string>> schema_text(const Connection& c) {
    // The gym's own: the document store's tables (its stores and the entries' figures) left out.
    return {{"schema", dump(c,
                            "SELECT type, name, sql FROM sqlite_master WHERE name NOT IN "
                            "('athletes', 'entries', 'sections', 'analyses', 'imports', 'meta', "
                            "'setLogs', 'exerciseMap', 'entry_figures') AND tbl_name NOT IN "
                            "('athletes', 'entries', 'sections', 'analyses', 'imports', 'meta', "
                            "'setLogs', 'exerciseMap', 'entry_figures') ORDER BY name")}};
}

// Gives each test its own directory and a database path in it. No file exists at that path until
// the test creates one. dir must stay declared before db, since members are initialized in that
// order and db is built from dir.path.
class Migration : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path db = dir.path / "bravon.db";
    // Only builds the path where the pre-migration copy is expected; it copies nothing. The number
    // is the version found before migrating, so a gym at 3 has its copy at bravon.db.bak-crm-3.
    fs::path copy(std::int64_t v) const {
        return dir.path / fmt::format("bravon.db.bak-crm-{}", v);
    }
};

TEST_F(Migration, OlderVersionsReachSevenKeepingIdsLinksAndCounters) {
    struct Case {
        int version;
        const char* table;     // a table whose counter must hold
        std::int64_t next_id;  // id of the next row inserted there
    } cases[] = {{2, "agenda_series", 10},
                 {3, "subscriptions", 11},
                 {4, "subscriptions", 11},
                 {5, "agenda_series", 10},
                 {6, "subscriptions", 11}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.version);
        // Every version works in a directory of its own, so a database or copy from one round
        // cannot be taken for that of the next.
        TempDir here;
        const fs::path path = here.path / "bravon.db";
        make_db(path, k.version);
        std::map<std::string, std::vector<std::string>> before;
        {
            // The inner scope closes this connection before open_database runs, so the migration
            // does not share the file with a reader left over from the test.
            auto c = open(path);
            before = snapshot(c);
        }

        auto store = crm::open_database(path);
        ASSERT_TRUE(store) << store.error().message();
        const Connection& c = store->conn();
        EXPECT_EQ(text_of(c, "SELECT value FROM crm_settings WHERE key = 'schema_version'"), "7");
        // SQLite keeps this setting per connection, so it is asked of the very connection the
        // caller receives. It governs later writes only; rows already stored are judged by the
        // foreign_key_check below.
        EXPECT_EQ(int_of(c, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(int_of(c, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
        EXPECT_EQ(text_of(c, "PRAGMA integrity_check"), "ok");

        // Every old row keeps its id and values in the columns it had.
        const fs::path kept = here.path / fmt::format("bravon.db.bak-crm-{}", k.version);
        auto old = open(kept);
        for (const auto& [table, rows] : before) {
            // The settings are bound to differ, as schema_version itself moves to 7 and missing
            // keys are added. They are checked one by one further down.
            if (table == "crm_settings") continue;
            std::string cols;
            // The column names come from the copy, not from the migrated file. A column added by
            // the migration therefore stays out of the query, and the rows can be compared with
            // those read before.
            for (const auto& name :
                 dump(old, fmt::format("SELECT name FROM pragma_table_info('{}')", table))) {
                if (!cols.empty()) cols += ", ";
                cols += '"' + name + '"';
            }
            EXPECT_EQ(dump(c, fmt::format("SELECT {} FROM {} ORDER BY 1, 2", cols, table)), rows)
                << table;
        }
        // The settings changed by the user stay; the missing ones are added.
        EXPECT_EQ(text_of(c, "SELECT value FROM crm_settings WHERE key = 'enrollment_fee_cents'"),
                  "2500");
        EXPECT_EQ(text_of(c, "SELECT value FROM crm_settings WHERE key = 'checkin_port'"), "8787");
        // The copy holds the file as it was found.
        EXPECT_EQ(snapshot(old), before);
        EXPECT_EQ(text_of(old, "PRAGMA integrity_check"), "ok");
        // The copy is written under the .part name first, so a leftover here would mean that it
        // was not moved to its final name.
        EXPECT_FALSE(fs::exists(kept.string() + ".part"));

        // Ids never given out again, links still usable.
        if (std::string_view(k.table) == "agenda_series") {
            // No id is given, so SQLite picks it from the table's counter. The expected 10 means
            // the counter still stood at 9 after the rebuild; a lost counter would restart from
            // the highest id still in the table.
            exec(c,
                 "INSERT INTO agenda_series (kind, title, start_date, all_day, freq, created_at) "
                 "VALUES ('lesson', 'Pilates', '2024-05-01', 0, 'weekly', 'x')");
        } else {
            // renewal_of points at subscription 3, a row from before the migration, so the insert
            // tries an old link as well as the counter.
            exec(
                c,
                "INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, "
                "duration_n, duration_unit, start_date, end_date, renewal_of, created_at) "
                "VALUES (1, NULL, 'Senza piano', 0, 1, 'day', '2024-05-01', '2024-05-01', 3, 'x')");
        }
        EXPECT_EQ(c.last_insert_rowid(), k.next_id);
    }
}

TEST_F(Migration, AtSevenNothingChangesAndNoCopyIsMade) {
    { ASSERT_TRUE(crm::open_database(db)); }
    {
        // The row goes in through a plain connection after the first opening, so the second
        // opening meets a database at version 7 that holds data.
        auto c = open(db);
        exec(c, "INSERT INTO members (first_name, last_name, created_at) VALUES ('A', 'B', 'x')");
    }
    std::map<std::string, std::vector<std::string>> before;
    {
        auto c = open(db);
        before = snapshot(c);
    }
    auto again = crm::open_database(db);
    ASSERT_TRUE(again);
    EXPECT_EQ(snapshot(again->conn()), before);
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".bak"), std::string::npos) << e.path();
}

TEST_F(Migration, AnExistingCopyIsKeptAndReported) {
    // The file already standing at the copy's path is not even a database. Finding its text
    // unchanged afterwards shows that the opening neither replaced it nor needed to read it as
    // one.
    make_db(db, 3);
    { std::ofstream(copy(3), std::ios::binary) << "older copy"; }
    CaptureStderr();
    auto store = crm::open_database(db);
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(read_bytes(copy(3)), "older copy");
    // The whole captured output is compared, so any further line on stderr during the opening
    // makes this fail too.
    EXPECT_EQ(err, fmt::format("migrazione CRM: la copia di sicurezza {} esiste gia', la tengo e "
                               "proseguo\n",
                               copy(3).string()));
    EXPECT_EQ(text_of(store->conn(), "SELECT value FROM crm_settings WHERE key = 'schema_version'"),
              "7");
}

TEST_F(Migration, ANewerVersionIsRefusedUntouchedAndUncopied) {
    {
        auto c = open(db);
        // The tables are those of version 7 and only the stored number says 8, one above the
        // highest known. The refusal can thus come only from the number, not from a table of
        // unfamiliar shape.
        build_schema(c, 7);
        fill(c, 4);
        exec(c, "UPDATE crm_settings SET value = '8' WHERE key = 'schema_version'");
    }
    std::map<std::string, std::vector<std::string>> rows, shape;
    {
        auto c = open(db);
        rows = snapshot(c);
        shape = schema_text(c);
    }
    auto store = crm::open_database(db);
    ASSERT_FALSE(store);
    EXPECT_STREQ(store.error().code(), "db/schema-too-new");
    EXPECT_EQ(store.error().message(),
              "database allo schema 8, questa versione ne conosce solo fino a 7");
    auto c = open(db);
    EXPECT_EQ(snapshot(c), rows);
    EXPECT_EQ(schema_text(c), shape);
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_EQ(e.path().filename().string().find(".bak"), std::string::npos) << e.path();
}

// A reference to no row that another program left (foreign keys off) before the rebuild is no
// fault of the rebuild: the database opens, and the opening names the reference.
TEST_F(Migration, AReferenceToNoRowBeforeARebuildIsNamedAndTheDatabaseOpens) {
    make_db(db, 2);
    {
        auto c = open(db);
        exec(c,
             "INSERT INTO agenda_exceptions (series_id, original_date, action) VALUES (42, "
             "'2024-03-09', 'skip')");
    }
    auto store = crm::open_database(db);
    ASSERT_TRUE(store) << store.error().message();
    const auto& c = store->conn();
    EXPECT_EQ(text_of(c, "SELECT value FROM crm_settings WHERE key = 'schema_version'"),
              std::to_string(crm::schema::CURRENT_VERSION));
    auto named = crm::stored::unread_values(c);
    ASSERT_TRUE(named);
    // This has to stop the test when the count is wrong, because the lines below index the first
    // element of the list.
    ASSERT_EQ((*named)["n"], 1);
    EXPECT_EQ((*named)["valori"][0]["motivo"], "riferimento");
    EXPECT_EQ((*named)["valori"][0]["tabella"], "agenda_exceptions");
    EXPECT_EQ((*named)["valori"][0]["colonna"], "series_id");
    EXPECT_EQ((*named)["valori"][0]["valore"], "42");
    EXPECT_TRUE(fs::exists(copy(2)));
}

// A rebuild that leaves a reference to no row beyond those there before fails, and the caller's
// transaction rolls it back.
TEST_F(Migration, ABrokenReferenceAfterARebuildFailsIt) {
    auto store = crm::open_database(db);
    ASSERT_TRUE(store);
    const auto& c = store->conn();
    fill(c, crm::schema::CURRENT_VERSION);
    const std::string_view tables[] = {"agenda_series"};
    // SQLite ignores a change of foreign_keys inside a transaction, so it is switched off before
    // BEGIN and on again after ROLLBACK. While it is off, the DELETE neither fails nor cascades,
    // and the bookings are left pointing at series that are gone.
    exec(c, "PRAGMA foreign_keys = OFF; BEGIN");
    // The last argument is the number that ends the error message, here "migrazione CRM 9"; it
    // need not be a version that exists.
    auto r = crm::migrations::rebuild_keeping_counters(
        c, tables, "DELETE FROM agenda_series WHERE id IN (SELECT series_id FROM crm_bookings)", 9);
    exec(c, "ROLLBACK; PRAGMA foreign_keys = ON");
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code(), "db/corrupt");
    EXPECT_TRUE(r.error().message().ends_with("riferimenti rotti dopo la migrazione CRM 9"))
        << r.error().message();
}

TEST_F(Migration, ACopyThatCannotBeWrittenStopsTheOpening) {
    make_db(db, 3);
    // Something that cannot be replaced stands where the copy is written first.
    fs::create_directories(copy(3).string() + ".part/busy");
    // The raw bytes are compared, which is stricter than comparing rows: a failed copy must stop
    // the opening before anything is written to the database file.
    const std::string original = read_bytes(db);
    auto store = crm::open_database(db);
    ASSERT_FALSE(store);
    EXPECT_STREQ(store.error().code(), "db/io");
    EXPECT_FALSE(fs::exists(copy(3)));
    EXPECT_EQ(read_bytes(db), original);
    auto c = open(db);
    EXPECT_EQ(text_of(c, "SELECT value FROM crm_settings WHERE key = 'schema_version'"), "3");
}

// The accepted form is one optional sign followed by digits up to the end of the text. Anything
// else reads as 0, the same answer as for a missing table or row, so "007" is 7 while "6 " is 0. A
// number one past the 64-bit limit also gives 0 and is not clamped to the limit.
TEST_F(Migration, StoredVersionIsReadStrictly) {
    struct Case {
        const char* value;
        std::int64_t version;
    } cases[] = {{"6", 6},
                 {"+6", 6},
                 {"-2", -2},
                 {"007", 7},
                 {"six", 0},
                 {" 6", 0},
                 {"6 ", 0},
                 {"", 0},
                 {"+", 0},
                 {"-", 0},
                 {"+-1", 0},
                 {"1e3", 0},
                 {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                 {"9223372036854775808", 0},
                 {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
    auto c = must(Connection::open(":memory:"));
    EXPECT_EQ(crm::migrations::current_version(c), 0);  // no crm_settings
    exec(c, crm::schema::CREATE_SETTINGS);
    EXPECT_EQ(crm::migrations::current_version(c), 0);  // no row
    for (const auto& k : cases) {
        // The value is bound as text, so spaces and signs reach the table exactly as written.
        // REPLACE keeps a single schema_version row from case to case.
        must(c.run("INSERT OR REPLACE INTO crm_settings (key, value) VALUES ('schema_version', ?1)",
                   {Value(std::string(k.value))}));
        EXPECT_EQ(crm::migrations::current_version(c), k.version) << '"' << k.value << '"';
    }
}

// Without its row the version reads as 0, so the migration starts from the first step and runs
// into the members table that is already there. The error must leave both rows and table
// definitions as they were.
TEST_F(Migration, ALostVersionFailsOnTheExistingTablesAndChangesNothing) {
    make_db(db, 5);
    {
        auto c = open(db);
        exec(c, "DELETE FROM crm_settings WHERE key = 'schema_version'");
    }
    std::map<std::string, std::vector<std::string>> rows, shape;
    {
        auto c = open(db);
        rows = snapshot(c);
        shape = schema_text(c);
    }
    auto store = crm::open_database(db);
    ASSERT_FALSE(store);
    EXPECT_STREQ(store.error().code(), "db/io");
    EXPECT_NE(store.error().message().find("members already exists"), std::string::npos)
        << store.error().message();
    auto c = open(db);
    EXPECT_EQ(snapshot(c), rows);
    EXPECT_EQ(schema_text(c), shape);
}

TEST_F(Migration, ANegativeVersionIsCopiedUnderItsSign) {
    {
        auto c = open(db);
        // Only the settings table exists here, so the steps that create the other tables meet
        // nothing in their way, unlike in the test above.
        exec(c, crm::schema::CREATE_SETTINGS);
        exec(c, "INSERT INTO crm_settings (key, value) VALUES ('schema_version', '-1')");
    }
    auto store = crm::open_database(db);
    ASSERT_TRUE(store) << store.error().message();
    // The first hyphen belongs to the file name and the second is the minus sign of -1.
    EXPECT_TRUE(fs::exists(dir.path / "bravon.db.bak-crm--1"));
    EXPECT_EQ(text_of(store->conn(), "SELECT value FROM crm_settings WHERE key = 'schema_version'"),
              "7");
    // The run started from nothing, so the enrollment fee row came with step 1.
    EXPECT_EQ(
        text_of(store->conn(), "SELECT value FROM crm_settings WHERE key = 'enrollment_fee_cents'"),
        "0");
}

TEST_F(Migration, ARebuiltTableThatNeverHadRowsHasNoCounter) {
    {
        auto c = open(db);
        build_schema(c, 2);
        fill(c, 1);
    }
    auto store = crm::open_database(db);
    ASSERT_TRUE(store) << store.error().message();
    const Connection& c = store->conn();
    // max() returns one row even when sqlite_sequence has no entry for the table, so the query has
    // an answer in that case too.
    EXPECT_EQ(int_of(c, "SELECT max(seq) FROM sqlite_sequence WHERE name = 'agenda_series'"), 0);
    exec(c,
         "INSERT INTO agenda_series (kind, title, start_date, all_day, freq, created_at) "
         "VALUES ('task', 'T', '2024-05-01', 1, 'none', 'x')");
    EXPECT_EQ(c.last_insert_rowid(), 1);
    EXPECT_EQ(text_of(c, "SELECT group_concat(id) FROM subscriptions"), "1,2,3");
}

// A gym an earlier version filled (its rows in the tables of schema 6, long texts included) opens,
// is copied and migrated, and its lists answer what the same gym answers when this version filled
// it: the list copies were made from the stored texts, and nothing else changed.
TEST_F(Migration, AGymFilledAtSixShowsTheSameListsOnceMigrated) {
    TempDir here;
    auto now = crm::open_database(here.path / "now.db");
    ASSERT_TRUE(now) << now.error().message();
    const std::string long_text = list_gym::text(3 * crm::TEXT_MAX);
    list_gym::Gym g;
    ASSERT_NO_THROW(g = list_gym::build(now->conn(), long_text, long_text, 4));
    // Export and import carry the same rows into tables of version 6, so the two databases hold
    // one gym and differ only in how they reached version 7.
    auto doc = crm::backup::crm_export(now->conn());
    ASSERT_TRUE(doc);
    {
        auto c = open(db);
        build_schema(c, 6);
        exec(c, "BEGIN");
        ASSERT_TRUE(crm::backup::crm_import(c, *doc));
        exec(c, "COMMIT");
    }
    auto store = crm::open_database(db);
    ASSERT_TRUE(store) << store.error().message();
    const Connection& c = store->conn();
    EXPECT_EQ(text_of(c, "SELECT value FROM crm_settings WHERE key = 'schema_version'"), "7");
    EXPECT_TRUE(fs::exists(copy(6)));
    EXPECT_EQ(text_of(c, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(int_of(c, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
    // The fixed count keeps the next check from passing merely because no list copies were found.
    EXPECT_EQ(list_copies(c).size(), 28u);
    EXPECT_EQ(wrong_list_copies(c), std::vector<std::string>{});
    for (const auto& k : list_gym::cases(g, long_text.substr(0, 2 * crm::TEXT_MAX)))
        EXPECT_EQ(list_gym::call(c, k.cmd, k.args), list_gym::call(now->conn(), k.cmd, k.args))
            << k.name;
    EXPECT_EQ(list_gym::call(c, "crm_member_get", {{"id", g.first}}),
              list_gym::call(now->conn(), "crm_member_get", {{"id", g.first}}));
}

// The first start after an update tells how far it has come: the copy, then the migration, each
// from 0 to 1 without going back, with reports between, and the migration's share a fair guess of
// its steps (not still near the start when it commits, never 1 before).
TEST_F(Migration, TheCopyAndTheMigrationTellHowFarTheyHaveCome) {
    {
        auto c = open(db);
        build_schema(c, 6);
        fill(c, 6);
        // The rows are many so that the work lasts long enough for reports between start and end.
        // The visits are spread over member ids 4 to 3003: i = 2999 gives 3003 and i = 3000 gives
        // 4 again.
        exec(c, R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
INSERT INTO members (first_name, last_name, notes, created_at)
  SELECT 'Nome', 'Cognome ' || i, '', '2024-01-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT 4 + i % 3000, '2025-01-01T08:00:00', 'in', 'reception', '2025-01-01T08:00:00Z' FROM n;
)");
    }
    std::vector<std::pair<std::string, double>> told;
    auto store = crm::open_database(
        db, [&](double f, std::string_view phase) { told.emplace_back(std::string(phase), f); });
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE(fs::exists(copy(6)));
    // Only neighbouring repeats are merged, so a phase that came back after another had started
    // would be listed twice and fail the comparison below.
    std::vector<std::string> phases;
    for (const auto& [phase, f] : told)
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    // The stored values are judged last, in the migration's transaction.
    ASSERT_EQ(phases, (std::vector<std::string>{"copia", "migrazione", "valori"}));
    for (const std::string& phase : phases) {
        SCOPED_TRACE(phase);
        std::vector<double> f;
        for (const auto& [p, v] : told)
            if (p == phase) f.push_back(v);
        EXPECT_EQ(f.back(), 1);
        EXPECT_TRUE(std::is_sorted(f.begin(), f.end()));
        // Together with the last value being 1, this allows 1 only as the final report. Equal
        // neighbours below 1 are accepted, since is_sorted lets them pass.
        EXPECT_LE(std::count(f.begin(), f.end(), 1.0), 1);
        if (phase == "valori") continue;  // a few thousand rows: judged between two reports
        EXPECT_EQ(f.front(), 0);
        // Four values mean the 0, the 1 and at least two reports between them. In 0, 0.3, 0.7, 1
        // the next line looks at 0.7.
        EXPECT_GE(f.size(), 4u) << "no report between the start and the end";
        EXPECT_GE(f[f.size() - 2], 0.4) << "the last share told before the end";
    }
}

}  // namespace
