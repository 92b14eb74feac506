// Reading data calls on the slot's read connections, through the real command table, workers and
// gate: beside writes every answer is one that the same read gives alone, before or after a
// write; a read neither waits for the writer nor sees its open transaction; a write that reaches a
// read connection changes nothing; the read connections follow the slot when it is closed and a
// new file is opened.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/fixture.hpp"
#include "commands/porta.hpp"
#include "fixtures/limits.hpp"
#include "postazioni/chiamata.hpp"

namespace {

namespace fs = std::filesystem;
namespace ch = postazioni::chiamata;
using namespace std::chrono_literals;
using commands::CmdError;
using qvtest::Answer;
using qvtest::Caller;
using qvtest::Json;

// Drives a real database file through Caller, mostly by comparing answers taken under different
// conditions. GYM_A fills an empty database once; gym_state and entries_batch then move the gym
// and the athlete's entries between two known states, and reads() lists the calls whose answers
// are compared. The first test records what each read answers with no writer running, then holds
// the answers given beside a writer against that record. The other tests each start from their own
// temporary file and check one rule. TODAY repeats the date literal written in GYM_A and
// gym_state, so the three must change together.
constexpr const char* TODAY = "2025-03-10";

// 240 members with a month begun in the last 40 days (every third limited to 12 entries) and a
// certificate (some expired), 4,000 entries over the last 120 days.
constexpr const char* GYM_A = R"sql(
INSERT INTO plans (id, name, price_cents, duration_n, duration_unit) VALUES (1, 'Mensile', 4500, 1, 'month');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 240)
INSERT INTO members (id, first_name, last_name, phone, notes, created_at)
  SELECT i, 'Nome' || i, CASE WHEN i % 7 = 0 THEN 'Rossi' ELSE 'Cognome' || i END, '333' || i, '',
    '2024-01-01T08:00:00Z' FROM n;
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
    start_date, end_date, created_at, entries_total)
  SELECT id, 1, 'Mensile', 4500, 1, 'month', date('2025-03-10', '-' || (id % 40) || ' days'),
    date('2025-03-10', '-' || (id % 40) || ' days', '+1 month', '-1 day'), '2024-01-01T08:00:00Z',
    CASE WHEN id % 3 = 0 THEN 12 END FROM members;
INSERT INTO medical_certificates (member_id, kind, expires_on, created_at)
  SELECT id, 'non_agonistico', date('2025-03-10', ((id * 13) % 120 - 30) || ' days'),
    '2024-01-01T08:00:00Z' FROM members;
WITH RECURSIVE k(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM k WHERE k < 3999)
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT 1 + (k * 37) % 240, date('2025-03-10', '-' || (k % 120) || ' days') || 'T' ||
    printf('%02d:%02d:00', 7 + k % 12, k % 60), 'in', 'reception', '2024-01-01T08:00:00Z' FROM k;
)sql";

// Puts the gym of GYM_A into one of two states (0: as GYM_A wrote it), changing rows of four
// tables in place, ids kept, in one transaction.
std::string gym_state(int state) {
    // Each value is computed from the row's id and the state, never from the old value, so a state
    // can be applied over either one. Member 21 is 'Rossi' with phone 33321 in state 0, 'Rossii'
    // with no phone in state 1, since substr('i', 1, 0) is empty. Member 4's certificate goes from
    // 22 days after the base date to 28 days before it. Visit 50 was written with k = 49, hence
    // the id - 1: it belongs to member 1 + 1813 % 240 = 134 and moves from 2025-01-20T08:49 to
    // 2025-03-10T08:50.
    return fmt::format(R"sql(
BEGIN;
UPDATE members SET
    last_name = CASE WHEN id % 7 = 0 THEN 'Rossi' ELSE 'Cognome' || id END || substr('i', 1, {0}),
    phone = CASE {0} WHEN 1 THEN NULL ELSE '333' || id END
  WHERE id % 3 = 0;
UPDATE medical_certificates SET expires_on = date('2025-03-10', ((member_id * 13) % 120 - 30 - 50 * {0}) || ' days')
  WHERE member_id % 4 = 0;
UPDATE subscriptions SET end_date = date(start_date, '+1 month', '-1 day', '+' || (20 * {0}) || ' days')
  WHERE id % 5 = 0;
UPDATE crm_visits SET at = CASE {0}
    WHEN 1 THEN '2025-03-10T08:' || printf('%02d', id % 60) || ':00'
    ELSE date('2025-03-10', '-' || ((id - 1) % 120) || ' days') || 'T' ||
      printf('%02d:%02d:00', 7 + (id - 1) % 12, (id - 1) % 60) END
  WHERE id % 50 = 0;
COMMIT;
)sql",
                       state);
}

// The gym's commands all travel inside one outer call named "crm": the inner name goes in "cmd"
// and its own arguments in "args".
Json crm_args(std::string cmd, Json args) {
    return Json{{"cmd", std::move(cmd)}, {"args", std::move(args)}};
}

// A failed call is recorded with EXPECT, so the test goes on and gets the error's JSON back as if
// it were the answer; later comparisons may then fail as well.
Json answer_of(Caller& caller, const std::string& name, Json args) {
    Answer a = caller.call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
}

// Runs a whole script on the store that with_store hands out, outside the command table. It
// returns void because ASSERT_TRUE needs that, and a failure leaves only this function: the
// calling test continues.
void run_sql(Caller& caller, const char* sql) {
    auto r =
        commands::with_store(caller.db(), [&](store::Store& s) -> std::expected<void, CmdError> {
            if (auto e = s.conn().exec(sql); !e)
                return std::unexpected(CmdError{"sql", e.error().message()});
            return {};
        });
    ASSERT_TRUE(r.has_value()) << r.error().message;
}

// The athlete's entries as one batch that leaves exactly `version`'s documents in the store.
Json entries_batch(int version) {
    // Every one of the 60 keys gets an operation, a put or a delete, so the result does not depend
    // on which version was stored before.
    Json ops = Json::array();
    for (int i = 0; i < 60; ++i) {
        const bool here = version == 0 ? i < 40 : i >= 20;
        // Version 0 keeps entries 0 to 39 and version 1 keeps 20 to 59. Entries 20 to 39 exist in
        // both but carry a different version number, so a switch adds, removes and rewrites
        // documents at once; e30, which the single-key read asks for, is one of those rewritten.
        const std::string key = "v1::strength::e" + std::to_string(i);
        if (here)
            ops.push_back({{"op", "put"},
                           {"doc",
                            {{"key", key},
                             {"vaultId", "v1"},
                             {"entry", {{"id", i}, {"version", version}}}}}});
        else
            ops.push_back({{"op", "delete"}, {"key", key}});
    }
    return Json{{"store", "entries"}, {"ops", std::move(ops)}};
}

struct Read {
    std::string name;
    Json args;
};

// The order matters at the end: db_is_empty must stay last, because the check that a read tells
// the two states apart skips the last element. Member 21 and member 134 are asked for because
// gym_state changes the name of the first and a visit of the second.
std::vector<Read> reads() {
    const Json today = TODAY;
    return {
        {"crm", crm_args("crm_member_search", {{"text", ""}, {"today", today}})},
        {"crm", crm_args("crm_member_search",
                         {{"text", ""}, {"today", today}, {"compact", true}, {"columns", true}})},
        {"crm", crm_args("crm_member_search", {{"text", "rossi"}, {"today", today}})},
        {"crm", crm_args("crm_member_get", {{"id", 21}})},
        {"crm", crm_args("crm_member_overview", {{"id", 21}, {"today", today}})},
        {"crm", crm_args("crm_report_at_risk", {{"today", today}})},
        {"crm", crm_args("crm_report_monthly",
                         {{"from", "2024-11"}, {"to", "2025-03"}, {"today", today}})},
        {"crm", crm_args("crm_subscriptions_expiring", {{"today", today}, {"days", 30}})},
        {"crm", crm_args("crm_certificates_expiring",
                         {{"today", today}, {"days", 30}, {"compact", true}})},
        {"crm", crm_args("crm_visits_day", {{"date", today}})},
        {"crm", crm_args("crm_member_visits", {{"memberId", 134}})},
        {"crm", crm_args("crm_export", Json::object())},
        {"db_get_all", {{"store", "entries"}}},
        {"db_get_all_from_index", {{"store", "entries"}, {"index", "byVault"}, {"query", {"v1"}}}},
        {"db_get_all_keys_from_index",
         {{"store", "entries"}, {"index", "byVault"}, {"query", {"v1"}}}},
        {"db_get_all_piece",
         {{"store", "entries"},
          {"index", "byVault"},
          {"query", {"v1"}},
          {"after", "v1::strength::e30"},
          {"keys", false}}},
        {"db_get", {{"store", "entries"}, {"key", "v1::strength::e30"}}},
        {"db_entries", {{"vaultId", "v1"}, {"kind", ""}, {"view", "lean"}}},
        {"db_entries", {{"vaultId", "v1"}, {"kind", "strength"}, {"view", "heads"}}},
        {"db_is_empty", Json::object()},
    };
}

TEST(ReadConnections, ReadsBesideWritesAnswerAsTheSameReadsAlone) {
    qvtest::TempDir tmp;
    Caller caller(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    run_sql(caller, GYM_A);
    // Taken before gym_state(1) runs, so this export holds state 0 and the next one state 1. They
    // serve later as the data of the two restores.
    const Json gym_a = answer_of(caller, "crm", crm_args("crm_export", Json::object()));
    run_sql(caller, gym_state(1).c_str());
    const Json gym_b = answer_of(caller, "crm", crm_args("crm_export", Json::object()));
    ASSERT_NE(gym_a.dump(), gym_b.dump());
    // The writes: the gym put into one of its two states, in place or by a restore of its export,
    // and the athlete's entries likewise, each in one transaction.
    const Json imports[2] = {crm_args("crm_import", {{"data", gym_a}}),
                             crm_args("crm_import", {{"data", gym_b}})};
    const Json batches[2] = {entries_batch(0), entries_batch(1)};

    // Each read alone, in each state reached each way.
    const std::vector<Read> list = reads();
    // One set of accepted answers per read, as dumped text. Four situations feed it, two states
    // each reached in place or by a restore; equal answers collapse into one, and a difference
    // that comes only from the way a state was reached is accepted too.
    std::vector<std::set<std::string>> alone(list.size());
    for (int state = 0; state < 2; ++state) {
        for (bool restore : {false, true}) {
            if (restore)
                answer_of(caller, "crm", imports[state]);
            else
                run_sql(caller, gym_state(state).c_str());
            answer_of(caller, "db_tx", batches[state]);
            for (std::size_t i = 0; i < list.size(); ++i)
                alone[i].insert(answer_of(caller, list[i].name, list[i].args).dump());
        }
    }
    // A read that answered the same in every situation would pass the concurrent check whatever it
    // saw, so at least two distinct answers are required of it.
    for (std::size_t i = 0; i + 1 < list.size(); ++i)  // db_is_empty answers alike in both
        EXPECT_GE(alone[i].size(), 2u) << "read " << i << " does not tell the states apart";

    // Four readers go round the reads while the writer switches both stores back and forth: mostly
    // in place, which commits often, and now and then by a restore.
    const int rounds = static_cast<int>(qvtest::test_size(60, 24));
    std::atomic<bool> writing = true;
    // Each reader appends only to its own inner vector and the outer one is never resized while
    // they run, so no lock is needed; the main thread looks at the answers after the joins.
    std::vector<std::vector<std::pair<std::size_t, Answer>>> seen(4);
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < seen.size(); ++r) {
        // r is captured by value: the loop variable changes and ends while the threads are still
        // running.
        readers.emplace_back([&, r] {
            // Reader r starts at read r, so the four are not all on the same call. The second
            // condition makes each do at least one full round, list.size() calls, even if the
            // writer finishes first.
            for (std::size_t i = r; writing.load() || i < list.size() + r; ++i) {
                const Read& read = list[i % list.size()];
                seen[r].emplace_back(i % list.size(), caller.call(read.name, read.args));
            }
        });
    }
    for (int round = 0; round < rounds; ++round) {
        // Of 60 rounds, 19, 39 and 59 restore; these are odd, so they import gym_b. Failures in
        // this loop must not return from the test: leaving with the readers unjoined would end the
        // process.
        if (round % 20 == 19)
            EXPECT_TRUE(caller.call("crm", imports[round % 2]).ok);
        else
            run_sql(caller, gym_state(round % 2).c_str());
        // A second transaction, apart from the gym's: between the two, the gym is already in the
        // new state and the entries still in the old one.
        EXPECT_TRUE(caller.call("db_tx", batches[round % 2]).ok);
    }
    // Must come before the joins, since the readers go round until they see it.
    writing = false;
    for (auto& t : readers) t.join();

    std::size_t checked = 0;
    for (const auto& thread : seen) {
        for (const auto& [i, a] : thread) {
            ASSERT_TRUE(a.ok) << list[i].name << " " << list[i].args.dump() << ": "
                              << a.value.dump();
            // An answer mixing rows from before and after a commit would match none of the
            // recorded texts.
            EXPECT_TRUE(alone[i].contains(a.value.dump()))
                << list[i].name << " " << list[i].args.dump()
                << " answered what no state gives alone";
            ++checked;
        }
    }
    // Follows from the readers' loop: with 20 reads, four readers give at least 80 answers. It
    // shows that the loops above did not pass on empty lists.
    EXPECT_GE(checked, 4 * list.size());
}

TEST(ReadConnections, AReadNeitherWaitsForTheWriterNorSeesItsOpenTransaction) {
    qvtest::TempDir tmp;
    Caller caller(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    ASSERT_TRUE(
        caller.call("db_put", {{"store", "meta"}, {"doc", {{"key", "k"}, {"value", 1}}}}).ok);
    // presa stays in scope to the end of the test, so both reads below have to answer while the
    // writer is taken.
    auto presa = caller.db().prendi();  // a write in progress holds the writer
    const auto& writer = presa->store->conn();
    ASSERT_TRUE(writer.exec("BEGIN").has_value());
    // Makes the transaction a writing one with a changed row not yet committed: value 2 exists
    // only inside it.
    ASSERT_TRUE(writer.exec("UPDATE meta SET doc = '{\"key\":\"k\",\"value\":2}'").has_value());

    auto read = caller.start("db_get", {{"store", "meta"}, {"key", "k"}});
    // The wait is bounded because this thread holds the writer: a read that needed it could never
    // finish, and a plain get() would hang instead of failing.
    ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
    Answer a = read.get();
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value, (Json{{"key", "k"}, {"value", 1}}));

    ASSERT_TRUE(writer.exec("COMMIT").has_value());
    // After the commit the same read must give the new value, so a read connection may not keep an
    // old snapshot between calls.
    EXPECT_EQ(caller.call("db_get", {{"store", "meta"}, {"key", "k"}}).value,
              (Json{{"key", "k"}, {"value", 2}}));
}

TEST(ReadConnections, AWriteOnAReadConnectionFailsAndChangesNothing) {
    qvtest::TempDir tmp;
    Caller caller(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    run_sql(caller, GYM_A);
    ASSERT_TRUE(
        caller.call("db_put", {{"store", "meta"}, {"doc", {{"key", "k"}, {"value", 1}}}}).ok);
    // Both stores are recorded before the attempts. Key "k" already exists in meta, so the put
    // would change a real document and the delete would remove one.
    const Json gym = answer_of(caller, "crm", crm_args("crm_export", Json::object()));
    const Json meta = answer_of(caller, "db_get_all", {{"store", "meta"}});

    // Calls that write, as if a reading class had been given to them.
    std::vector<std::pair<std::string, ch::Chiamata>> writes;
    writes.emplace_back(
        "member create",
        ch::Crm{"crm_member_create", {{"input", {{"firstName", "Ada"}, {"lastName", "Neri"}}}}});
    writes.emplace_back(
        "visit",
        ch::Crm{"crm_visit_register",
                {{"memberId", 3}, {"source", "reception"}, {"at", "2025-03-10T09:00:00"}}});
    writes.emplace_back("import, deleting first", ch::Crm{"crm_import", {{"data", gym}}});
    writes.emplace_back("put", ch::DbPut{"meta", {{"key", "k"}, {"value", 2}}});
    writes.emplace_back("add", ch::DbAdd{"imports", {{"vaultId", "v1"}}});
    writes.emplace_back("delete", ch::DbDelete{"meta", store::ops::Key("k")});
    writes.emplace_back("batch", ch::DbTx{"meta",
                                          {store::ops::TxOp::put({{"key", "a"}}),
                                           store::ops::TxOp::del(store::ops::Key("k"))}});
    for (auto& [what, call] : writes) {
        // Building the calls by hand and running them here goes round the command table, which
        // would otherwise choose the connection.
        auto r = commands::with_lettura(caller.db(), [&](store::Store& s) {
            return std::move(call).esegui(s, "2025-03-10T09:00:00Z");
        });
        ASSERT_FALSE(r.has_value()) << what;
        EXPECT_EQ(r.error().code, "db/io") << what;
        // The text is checked as well as the code, so that the refusal is known to come from
        // SQLite's read-only connection and not from some other database error.
        EXPECT_NE(r.error().message.find("readonly"), std::string::npos) << r.error().message;
    }
    EXPECT_EQ(answer_of(caller, "crm", crm_args("crm_export", Json::object())), gym);
    EXPECT_EQ(answer_of(caller, "db_get_all", {{"store", "meta"}}), meta);
}

// The impact of a series change is worked out by trying the change and rolling it back: it runs
// on the writing connection, answers as it does alone and leaves the gym as it was.
TEST(ReadConnections, APreviewThatTriesItsChangeRunsOnTheWriterAndChangesNothing) {
    qvtest::TempDir tmp;
    Caller caller(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    run_sql(caller, GYM_A);
    run_sql(caller,
            "INSERT INTO crm_courses (id, name, color, default_capacity, default_duration_min, "
            "created_at) VALUES (1, 'Pilates', '#336699', 12, 60, 'x')");
    // 2025-03-10 is a Monday, so the weekly "MO" lesson falls on its start date and on the 17th
    // and 24th, the two dates booked below. courseId 1 is the course just inserted.
    const Json lesson{{"kind", "lesson"}, {"title", "Pilates"},   {"startDate", "2025-03-10"},
                      {"allDay", false},  {"startTime", "18:00"}, {"durationMin", 60},
                      {"freq", "weekly"}, {"byWeekday", {"MO"}},  {"courseId", 1},
                      {"capacity", 12}};
    const auto id = answer_of(caller, "crm", crm_args("crm_series_create", {{"input", lesson}}))
                        .at("id")
                        .get<std::int64_t>();
    for (const char* date : {"2025-03-17", "2025-03-24"})
        answer_of(caller, "crm",
                  crm_args("crm_booking_create", {{"seriesId", id},
                                                  {"occurrenceDate", date},
                                                  {"memberId", 1},
                                                  {"force", true},
                                                  {"today", TODAY}}));
    // Taken after the series and its bookings exist, so a difference found later can come only
    // from the preview.
    const Json gym = answer_of(caller, "crm", crm_args("crm_export", Json::object()));

    Json moved = lesson;
    moved["byWeekday"] = {"TU"};
    const Json impact = answer_of(caller, "crm",
                                  crm_args("crm_series_impact", {{"id", id},
                                                                 {"action", "update"},
                                                                 {"input", moved},
                                                                 {"scope", "all"},
                                                                 {"today", TODAY}}));
    // Moved to Tuesdays, the series has no lesson left on the 17th or the 24th, so both bookings
    // would be cancelled, over two lessons. The comparison is on text, so the order of the fields
    // counts too.
    EXPECT_EQ(impact.dump(), R"({"cancelledBookings":2,"lessons":2,"overCapacity":0,"kept":[]})");
    EXPECT_EQ(answer_of(caller, "crm", crm_args("crm_export", Json::object())), gym);
}

TEST(ReadConnections, FollowTheSlotThroughACloseAndANewFile) {
    qvtest::TempDir tmp;
    const fs::path file = tmp / "bravon.db";
    Caller caller(commands::apri_db(false, file), postazioni::Locale{});
    const Json get = {{"store", "meta"}, {"key", "k"}};
    ASSERT_TRUE(caller.call("db_put", {{"store", "meta"}, {"doc", {{"key", "k"}}}}).ok);
    ASSERT_EQ(answer_of(caller, "db_get", get), (Json{{"key", "k"}}));  // a read connection stays

    caller.db().chiudi_per("chiuso per la prova");
    Answer closed = caller.call("db_get", get);
    ASSERT_FALSE(closed.ok);
    EXPECT_EQ(closed.value["code"], "db/unavailable");
    EXPECT_EQ(closed.value["message"],
              "database non disponibile (" + file.string() + "): chiuso per la prova");

    // The write-ahead log and shared-memory files go with the database, so nothing of the old
    // content lies beside the new file. Removing one that does not exist is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    ASSERT_TRUE(caller.db().apri_ora(file).has_value());
    // The path is the same as before, so only the content tells the files apart: a connection
    // still on the old file would answer with the document "k", the new one has none and gives
    // null.
    EXPECT_EQ(answer_of(caller, "db_get", get), nullptr);  // the new file, not the old one's reader
}

}  // namespace
