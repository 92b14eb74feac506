// crm_report_monthly over 36 months, and crm_report_at_risk, on a gym of 5,000 members (2,000
// linked to an athlete, one in ten archived), 15,000 memberships (some cancelled, some suspended,
// some entry-limited), 200,000 visits (entries and exits of 100,000 stays), 50,000 bookings over
// 300 lessons with moves, and 20,000 workout documents. Beside it, the same statements one call
// runs (caught from one call, bound values written in) stepped raw on the C API to their end,
// reading every column: the difference is the pairing of stays, the grouping and the 36 months.
// Counters: the statements one call runs, and `x_raw`, the call's time over the raw statements'
// time measured in the same run. Both calls read every visit: the raw statements read them as
// stored, the calls also put them in order by member and time and pair entries with exits.
//
// BM_MonthlyPeak/<members>: one 12-month crm_report_monthly ending this month on the big gym
// (bench/big-gym.sql) grown to 10,000 or 50,000 members (50 visits a member over the last year),
// beside its statements stepped raw. Counters: `ms` and `raw_ms` (time of a call and of the raw
// statements, same run), `x_raw`, and `peak_mib` / `raw_peak_mib`, the growth of the resident
// size each takes in a forked child (tests/picco.hpp: the raw statements' figure is the floor, the
// pages of the database file the reads map in).
//
// BM_MonthlyPair/<members>: the trends tab's case, the same report asked twice at once, each on a
// reader connection of its own in a thread of its own (as the core's pool runs two data calls),
// beside the raw statements run the same way. `ms` and `raw_ms` are the time both take.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_gym.hpp"
#include "crm/insights/monthly.hpp"
#include "crm/insights/risk.hpp"
#include "picco.hpp"
#include "store/store.hpp"
#include "util/memoria.hpp"

namespace {

namespace fs = std::filesystem;

const crm::Date TODAY = *crm::Date::parse("2026-06-15");
// The churn-risk day: a day when many of the memberships are in effect.
const crm::Date RISK_TODAY = *crm::Date::parse("2025-03-01");
constexpr std::string_view FROM = "2023-07";
constexpr std::string_view TO = "2026-06";

constexpr std::string_view DATA = R"(
BEGIN;
UPDATE crm_settings SET value = '1' WHERE key = 'checkin_attendance_enabled';
UPDATE crm_settings SET value = '2024-01-01' WHERE key = 'checkin_attendance_since';
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO members (id, first_name, last_name, phone, notes, athlete_key, created_at, archived_at)
  SELECT i, 'Nome' || i, 'Cognome' || i, '333 ' || i, '',
         CASE WHEN i % 5 < 2 THEN 'ath-' || i END, '2023-01-01T08:00:00Z',
         CASE WHEN i % 10 = 0 THEN '2025-01-01T08:00:00Z' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 14999)
INSERT INTO subscriptions (id, member_id, plan_id, plan_name, price_cents, duration_n,
  duration_unit, start_date, end_date, enrollment_fee_cents, cancelled_on, refund_cents,
  created_at, entries_total)
  SELECT i + 1, 1 + i / 3, NULL, 'Trimestrale', 12000, 3, 'month',
         date('2023-06-01', '+' || ((i % 3) * 300 + (i / 3) % 200) || ' days'),
         date('2023-06-01', '+' || ((i % 3) * 300 + (i / 3) % 200 + 89) || ' days'),
         CASE WHEN i % 3 = 0 THEN 2500 ELSE 0 END,
         CASE WHEN i % 29 = 0 THEN date('2023-06-01', '+' || ((i % 3) * 300 + (i / 3) % 200 + 40) || ' days') END,
         CASE WHEN i % 29 = 0 THEN 4000 END,
         date('2023-06-01', '+' || ((i % 3) * 300 + (i / 3) % 200) || ' days', '-3 days') ||
           'T09:00:00Z',
         CASE WHEN i % 17 = 0 THEN 20 END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1499)
INSERT INTO subscription_suspensions (subscription_id, from_date, to_date, reason)
  SELECT 2 + i * 10, date(s.start_date, '+10 days'),
         CASE WHEN i % 4 = 0 THEN NULL ELSE date(s.start_date, '+24 days') END, ''
  FROM n JOIN subscriptions s ON s.id = 2 + i * 10;
WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 99999)
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT 1 + k % 5000, date('2023-06-01', '+' || ((k * 37) % 1110) || ' days') || 'T' ||
         printf('%02d:%02d:00', 7 + k % 12, (k * 7) % 60), 'in', 'reception', '2023-06-01T08:00:00Z'
  FROM n
  UNION ALL
  SELECT 1 + k % 5000, date('2023-06-01', '+' || ((k * 37) % 1110) || ' days') || 'T' ||
         printf('%02d:%02d:%02d', 8 + k % 12, (k * 7) % 60, k % 60), 'out', 'reception',
         '2023-06-01T08:00:00Z'
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
INSERT INTO agenda_series (id, kind, title, start_date, all_day, start_time, duration_min, freq,
  by_weekday, created_at, capacity)
  SELECT i, 'lesson', 'Lezione ' || i, '2023-06-05', 0, printf('%02d:00', 8 + i % 12), 60,
         'weekly', 'MO,WE', '2023-01-01T08:00:00Z', CASE WHEN i % 50 = 0 THEN NULL ELSE 20 END
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)
INSERT OR IGNORE INTO agenda_exceptions (series_id, original_date, action, date, capacity)
  SELECT 1 + i % 300, date('2023-06-05', '+' || ((i / 300) * 91) || ' days'), 'move',
         date('2023-06-06', '+' || ((i / 300) * 91) || ' days'), CASE WHEN i % 2 = 0 THEN 25 END
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 51999)
INSERT OR IGNORE INTO crm_bookings (series_id, occurrence_date, member_id, status, created_at,
  attended_at)
  SELECT 1 + i % 300, date('2023-06-05', '+' || (((i / 300) % 156) * 7) || ' days'),
         1 + (i * 13) % 5000,
         CASE WHEN i % 23 = 0 THEN 'cancelled' WHEN i % 17 = 0 THEN 'no_show'
              WHEN i % 11 = 0 THEN 'waiting' ELSE 'booked' END, '2023-06-01T08:00:00Z',
         CASE WHEN i % 3 = 0 THEN '2023-06-05T17:45:00' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
INSERT INTO entries (key, vault_id, doc)
  SELECT 'w' || i, 'ath-' || (1 + (i % 1000) * 5),
         json_object('key', 'w' || i, 'vaultId', 'ath-' || (1 + (i % 1000) * 5),
                     'startedAt', date('2023-06-01', '+' || ((i * 53) % 1110) || ' days') ||
                     'T07:30:00.000Z', 'kind', 'strength')
  FROM n;
COMMIT;
)";

// The statements `call` runs, with their bound values written in; `check` names what is wrong
// with its answer, or nothing.
template <class Call, class Check>
std::vector<std::string> caught(const store::sql::Connection& c, Call call, Check check) {
    std::optional<std::string> failure;
    auto seen = bench::caught(c, [&] {
        auto r = call();
        failure = r ? check(*r) : std::optional<std::string>(r.error().message);
    });
    if (failure) throw std::runtime_error(*failure);
    return seen;
}

struct Gym : bench::ScratchGym {
    std::vector<std::string> statements;
    std::vector<std::string> risk_statements;

    Gym() : ScratchGym("monthly-bench") {
        // One statement at a time, so that a failure names its statement.
        std::string_view rest = DATA;
        while (!rest.empty()) {
            const auto end = rest.find(";\n");
            const auto sql = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
            rest.remove_prefix(sql.size());
            if (sql.find_first_not_of(" \n") == std::string_view::npos) continue;
            if (auto r = db->conn().exec(sql); !r)
                throw std::runtime_error(fmt::format("{}: {}", r.error().message(), sql));
        }
        const auto& c = db->conn();
        statements = caught(
            c, [&] { return crm::insights::monthly::monthly(c, FROM, TO, TODAY); },
            [](const auto& rows) {
                return rows.size() == 36 ? std::nullopt
                                         : std::optional<std::string>("expected 36 rows");
            });
        risk_statements = caught(
            c, [&] { return crm::insights::risk::at_risk(c, RISK_TODAY); },
            [](const auto& flagged) {
                return flagged.empty() ? std::optional<std::string>("expected members at risk")
                                       : std::nullopt;
            });
    }
};

Gym& gym() {
    static auto g = std::make_unique<Gym>();
    return *g;
}

// Prepares, steps to the end and finalizes every caught statement, reading every column.
void raw_statements(sqlite3* db, const std::vector<std::string>& statements) {
    for (const auto& sql : statements) bench::step_raw(db, sql);
}

double raw_seconds(Gym& g, const std::vector<std::string>& statements) {
    return bench::seconds_per_round(5, [&] { raw_statements(g.db->conn().handle(), statements); });
}

void BM_Monthly36(benchmark::State& state) {
    auto& g = gym();
    const auto& c = g.db->conn();
    const double per_call = bench::seconds_per_call(
        state, [&] { return crm::insights::monthly::monthly(c, FROM, TO, TODAY); });
    state.counters["statements"] = static_cast<double>(g.statements.size());
    state.counters["x_raw"] = per_call / raw_seconds(g, g.statements);
}

void BM_AtRisk(benchmark::State& state) {
    auto& g = gym();
    const auto& c = g.db->conn();
    const double per_call =
        bench::seconds_per_call(state, [&] { return crm::insights::risk::at_risk(c, RISK_TODAY); });
    state.counters["statements"] = static_cast<double>(g.risk_statements.size());
    state.counters["x_raw"] = per_call / raw_seconds(g, g.risk_statements);
}

void BM_RawStatements(benchmark::State& state) {
    auto& g = gym();
    for (auto _ : state) raw_statements(g.db->conn().handle(), g.statements);
    state.counters["statements"] = static_cast<double>(g.statements.size());
}

// The big gym at `members` members, with the statements of a 12-month report ending this month.
struct BigGym : bench::ScratchGym {
    crm::Date today;
    std::string from;
    std::string to;
    std::vector<std::string> statements;

    // Two reader connections, as the core reads.
    std::optional<store::Store> reader[2];

    explicit BigGym(int members) : ScratchGym(fmt::format("monthly-peak-{}", members)) {
        const auto& c = conn();
        bench::seed_big_gym(c);
        bench::scale_big_gym(c, members);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(c.handle(), "SELECT date('now', 'localtime')", -1, &st, nullptr);
        sqlite3_step(st);
        today = *crm::Date::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        const auto ymd = today.ymd();
        to = fmt::format("{:04}-{:02}", ymd.year, ymd.month);
        from = ymd.month == 12 ? fmt::format("{:04}-01", ymd.year)
                               : fmt::format("{:04}-{:02}", ymd.year - 1, ymd.month + 1);
        statements = caught(
            c, [&] { return crm::insights::monthly::monthly(c, from, to, today); },
            [](const auto& rows) {
                return rows.size() == 12 ? std::nullopt
                                         : std::optional<std::string>("expected 12 rows");
            });
        for (auto& r : reader) {
            auto opened = store::Store::open_reader(dir / "bravon.db");
            if (!opened) throw std::runtime_error(opened.error().message());
            r.emplace(std::move(*opened));
        }
    }
};

BigGym& big_gym(int members) {
    static std::map<int, std::unique_ptr<BigGym>> gyms;
    auto& g = gyms[members];
    if (!g) g = std::make_unique<BigGym>(members);
    return *g;
}

void BM_MonthlyPeak(benchmark::State& state) {
    auto& g = big_gym(static_cast<int>(state.range(0)));
    const auto& c = g.conn();
    const auto report = [&] { return crm::insights::monthly::monthly(c, g.from, g.to, g.today); };
    const auto raw = [&] { raw_statements(c.handle(), g.statements); };
    constexpr double MiB = 1024.0 * 1024.0;
    util::memoria::restituisci();
    const auto peak = qvtest::picco_di([&] { return report() ? 1 : 0; });
    util::memoria::restituisci();
    const auto raw_peak = qvtest::picco_di([&] {
        raw();
        return 1;
    });
    if (peak.esito != 1) state.SkipWithError("the report failed in the child");
    const double per_call = bench::seconds_per_call(state, report);
    const double raw_s = bench::seconds_per_round(3, raw);
    state.counters["ms"] = per_call * 1e3;
    state.counters["raw_ms"] = raw_s * 1e3;
    state.counters["x_raw"] = per_call / raw_s;
    state.counters["peak_mib"] = static_cast<double>(peak.crescita) / MiB;
    state.counters["raw_peak_mib"] = static_cast<double>(raw_peak.crescita) / MiB;
    state.counters["statements"] = static_cast<double>(g.statements.size());
}

// Runs `work(connection)` on both readers at once, one thread each; true when both answered.
template <class F>
bool both_at_once(BigGym& g, F work) {
    bool ok[2] = {false, false};
    std::thread other([&] { ok[1] = work(g.reader[1]->conn()); });
    ok[0] = work(g.reader[0]->conn());
    other.join();
    return ok[0] && ok[1];
}

void BM_MonthlyPair(benchmark::State& state) {
    auto& g = big_gym(static_cast<int>(state.range(0)));
    const auto pair = [&] {
        return both_at_once(g, [&](const store::sql::Connection& c) {
            return crm::insights::monthly::monthly(c, g.from, g.to, g.today).has_value();
        });
    };
    const auto raw = [&] {
        return both_at_once(g, [&](const store::sql::Connection& c) {
            raw_statements(c.handle(), g.statements);
            return true;
        });
    };
    constexpr double MiB = 1024.0 * 1024.0;
    util::memoria::restituisci();
    const auto peak = qvtest::picco_di([&] { return pair() ? 1 : 0; });
    util::memoria::restituisci();
    const auto raw_peak = qvtest::picco_di([&] { return raw() ? 1 : 0; });
    if (peak.esito != 1) state.SkipWithError("the reports failed in the child");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!pair()) state.SkipWithError("a report failed");
    const double per_pair =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    const double raw_s = bench::seconds_per_round(3, raw);
    state.counters["ms"] = per_pair * 1e3;
    state.counters["raw_ms"] = raw_s * 1e3;
    state.counters["x_raw"] = per_pair / raw_s;
    state.counters["peak_mib"] = static_cast<double>(peak.crescita) / MiB;
    state.counters["raw_peak_mib"] = static_cast<double>(raw_peak.crescita) / MiB;
}

BENCHMARK(BM_MonthlyPeak)->Arg(10'000)->Arg(50'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonthlyPair)->Arg(10'000)->Arg(50'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Monthly36)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawStatements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtRisk)->Unit(benchmark::kMillisecond);

}  // namespace
