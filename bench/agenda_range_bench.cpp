// agenda_range over 42 days on a gym of 5,000 members (one in ten archived), 15,000 memberships
// (1,500 with a suspension), 5,000 certificates and 20,000 bookings, with 500 series (100 daily
// series started 50 years back, 300 weekly lessons with 5 moves each, 100 appointments, events and
// tasks) and again with 5,000 series (ten times each kind). Beside it, the same whole-table
// SELECTs that one call runs (caught from one call, bound values written in) stepped raw on the C
// API, reading every column: the difference is the expansion, the lookups, the item building and
// the sort. Counters: the statements one call runs, the items it answers, and `x_raw`, the call's
// time over the raw SELECTs' time measured in the same run. BM_AgendaRangeAnswer: the sub-command
// with its answer's JSON text.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_gym.hpp"
#include "crm/agenda/range.hpp"
#include "crm/classes/clashes.hpp"
#include "crm/dispatch.hpp"

namespace {

namespace fs = std::filesystem;

const crm::Date FROM = *crm::Date::parse("2024-03-04");
const crm::Date TO = FROM + 41;

// The gym's rows; `k` multiplies the series (and their moves).
std::string data_sql(int k) {
    return fmt::format(R"(
BEGIN;
INSERT INTO plans (id, name, price_cents, duration_n, duration_unit) VALUES (1, 'Trimestrale', 12000, 3, 'month');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO members (id, first_name, last_name, phone, notes, created_at, archived_at)
  SELECT i, 'Nome' || i, 'Cognome' || i, '333 ' || i, '', '2023-01-01T08:00:00Z',
         CASE WHEN i % 10 = 0 THEN '2024-01-01T08:00:00Z' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 14999)
INSERT INTO subscriptions (id, member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
  start_date, end_date, enrollment_fee_cents, cancelled_on, created_at)
  SELECT i + 1, 1 + i / 3, 1, 'Trimestrale', 12000, 3, 'month',
         date('2023-10-01', '+' || ((i % 3) * 90 + (i / 3) % 60) || ' days'),
         date('2023-10-01', '+' || ((i % 3) * 90 + (i / 3) % 60 + 89) || ' days'), 0,
         CASE WHEN i % 41 = 0 THEN date('2023-10-01', '+' || ((i % 3) * 90 + (i / 3) % 60 + 30) || ' days') END,
         '2023-10-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1499)
INSERT INTO subscription_suspensions (subscription_id, from_date, to_date, reason)
  SELECT 2 + i * 10, date('2024-01-10', '+' || (i % 20) || ' days'),
         CASE WHEN i % 4 = 0 THEN NULL ELSE date('2024-01-19', '+' || (i % 20) || ' days') END, ''
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO medical_certificates (member_id, kind, expires_on, created_at)
  SELECT i, CASE WHEN i % 2 = 0 THEN 'agonistico' ELSE 'non_agonistico' END,
         date('2024-02-01', '+' || (i % 150) || ' days'), '2023-01-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
INSERT INTO crm_rooms (id, name, created_at) SELECT i, 'Sala ' || i, '2023-01-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
INSERT INTO crm_instructors (id, name, created_at) SELECT i, 'Istruttore ' || i, '2023-01-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)
INSERT INTO crm_courses (id, name, color, default_capacity, default_duration_min, created_at)
  SELECT i, 'Corso ' || i, CASE WHEN i % 2 = 0 THEN '#336699' END, 20, 60, '2023-01-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {daily})
INSERT INTO agenda_series (id, kind, title, start_date, all_day, start_time, duration_min, freq,
  interval, created_at)
  SELECT i, 'generic', 'Apertura ' || i, date('1974-03-04', '+' || (i % 30) || ' days'), 0,
         printf('%02d:%02d', 6 + i % 4, (i * 5) % 60), 30, 'daily', 1 + i % 3, '2023-01-01T08:00:00Z'
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {lessons})
INSERT INTO agenda_series (id, kind, title, start_date, all_day, start_time, duration_min, freq,
  by_weekday, created_at, course_id, room_id, instructor_id, capacity)
  SELECT {daily} + i, 'lesson', 'Lezione ' || i, '2023-09-04', 0, printf('%02d:00', 8 + i % 12), 60,
         'weekly', CASE i % 3 WHEN 0 THEN 'MO,WE' WHEN 1 THEN 'MO,TH' ELSE 'MO,WE,FR' END,
         '2023-01-01T08:00:00Z', 1 + i % 10, 1 + i % 5, 1 + (i / 5) % 5, 20 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {lessons} * 5 - 1)
INSERT INTO agenda_exceptions (series_id, original_date, action, date, start_time, room_id)
  SELECT {daily} + 1 + i / 5, date('2024-03-04', '+' || ((i % 5) * 7) || ' days'), 'move',
         date('2024-03-05', '+' || ((i % 5) * 7) || ' days'), '20:00',
         CASE WHEN i % 2 = 0 THEN 1 + i % 5 END FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {others})
INSERT INTO agenda_series (id, kind, category, title, member_id, start_date, all_day, start_time,
  duration_min, days, freq, created_at)
  SELECT {daily} + {lessons} + i,
         CASE i % 4 WHEN 0 THEN 'appointment' WHEN 1 THEN 'gym_event' WHEN 2 THEN 'task' ELSE 'generic' END,
         CASE WHEN i % 4 = 0 THEN 'pt' END, 'Evento ' || i,
         CASE WHEN i % 4 = 0 THEN 1 + i % 5000 END, date('2023-06-01', '+' || (i % 200) || ' days'),
         CASE WHEN i % 4 IN (1, 2) THEN 1 ELSE 0 END,
         CASE WHEN i % 4 IN (1, 2) THEN NULL ELSE '17:30' END,
         CASE WHEN i % 4 IN (1, 2) THEN NULL ELSE 45 END,
         CASE WHEN i % 4 = 1 THEN 3 WHEN i % 4 = 2 THEN 1 END,
         CASE i % 3 WHEN 0 THEN 'weekly' WHEN 1 THEN 'monthly' ELSE 'yearly' END,
         '2023-01-01T08:00:00Z' FROM n;
UPDATE agenda_series SET by_weekday = 'TU,FR' WHERE freq = 'weekly' AND by_weekday IS NULL;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
INSERT OR IGNORE INTO crm_bookings (series_id, occurrence_date, member_id, status, promoted_at, created_at)
  SELECT {daily} + 1 + i % {lessons}, date('2024-03-04', '+' || (((i / {lessons}) % 6) * 7) || ' days'),
         1 + (i * 13) % 5000,
         CASE WHEN i % 23 = 0 THEN 'cancelled' WHEN i % 17 = 0 THEN 'no_show'
              WHEN i % 10 = 0 THEN 'waiting' ELSE 'booked' END,
         CASE WHEN i % 31 = 0 THEN '2024-03-01T08:00:00Z' END, '2024-03-01T08:00:00Z' FROM n;
COMMIT;
)",
                       fmt::arg("daily", 100 * k), fmt::arg("lessons", 300 * k),
                       fmt::arg("others", 100 * k));
}

// The statements one call runs, with their bound values written in.
std::vector<std::string> caught(const store::sql::Connection& c) {
    std::optional<std::string> failure;
    auto seen = bench::caught(c, [&] {
        auto r = crm::agenda::range::agenda_range(c, FROM, TO, FROM);
        if (!r) failure = r.error().message;
    });
    if (failure) throw std::runtime_error(*failure);
    return seen;
}

struct Gym : bench::ScratchGym {
    std::vector<std::string> statements;
    std::size_t items = 0;

    explicit Gym(int k) : ScratchGym(fmt::format("agenda-bench-{}", k)) {
        if (auto r = db->conn().exec(data_sql(k)); !r)
            throw std::runtime_error(r.error().message());
        statements = caught(db->conn());
        items = crm::agenda::range::agenda_range(db->conn(), FROM, TO, FROM)->size();
    }
};

Gym& gym(int k) {
    static std::map<int, std::unique_ptr<Gym>> gyms;
    auto& g = gyms[k];
    if (!g) g = std::make_unique<Gym>(k);
    return *g;
}

// Prepares, steps and finalizes every caught statement, reading every column of every row.
void raw_selects(sqlite3* db, const std::vector<std::string>& statements) {
    for (const auto& sql : statements) bench::step_raw(db, sql);
}

double raw_seconds(Gym& g) {
    return bench::seconds_per_round(10, [&] { raw_selects(g.db->conn().handle(), g.statements); });
}

void BM_AgendaRange(benchmark::State& state) {
    auto& g = gym(static_cast<int>(state.range(0)));
    const auto& c = g.db->conn();
    const double per_call = bench::seconds_per_call(
        state, [&] { return crm::agenda::range::agenda_range(c, FROM, TO, FROM); });
    state.counters["statements"] = static_cast<double>(g.statements.size());
    state.counters["items"] = static_cast<double>(g.items);
    state.counters["x_raw"] = per_call / raw_seconds(g);
    state.SetLabel(fmt::format("{} series", 500 * state.range(0)));
}

void BM_RawSelects(benchmark::State& state) {
    auto& g = gym(static_cast<int>(state.range(0)));
    for (auto _ : state) raw_selects(g.db->conn().handle(), g.statements);
    state.counters["statements"] = static_cast<double>(g.statements.size());
    state.SetLabel(fmt::format("{} series", 500 * state.range(0)));
}

// The clashes of the same range: the range itself, the members of its lessons and the pairs.
// `x_range`: the call's time over agenda_range's in the same run.
void BM_AgendaConflicts(benchmark::State& state) {
    auto& g = gym(static_cast<int>(state.range(0)));
    const auto& c = g.db->conn();
    std::size_t clashes = 0;
    const double per_call = bench::seconds_per_call(state, [&] {
        auto r = crm::classes::clashes::agenda_conflicts(c, FROM, TO, FROM);
        clashes = r ? r->size() : 0;
        return r;
    });
    const double range = bench::seconds_per_round(
        10, [&] { benchmark::DoNotOptimize(crm::agenda::range::agenda_range(c, FROM, TO, FROM)); });
    state.counters["clashes"] = static_cast<double>(clashes);
    state.counters["x_range"] = per_call / range;
    state.SetLabel(fmt::format("{} series", 500 * state.range(0)));
}

// The sub-command through the dispatcher with its answer written as JSON text, as the page gets
// it. `x_range`: over agenda_range's time in the same run (the rest is the answer's value and
// text).
void BM_AgendaRangeAnswer(benchmark::State& state) {
    auto& g = gym(static_cast<int>(state.range(0)));
    const auto& c = g.db->conn();
    const nlohmann::json args = {
        {"from", FROM.to_string()}, {"to", TO.to_string()}, {"today", FROM.to_string()}};
    std::size_t bytes = 0;
    const double per_call = bench::seconds_per_call(state, [&] {
        auto r = crm::dispatch::dispatch(c, "crm_agenda_range", args, "2024-03-04T10:00:00Z");
        if (r) bytes = r->dump().size();
        return r;
    });
    const double range = bench::seconds_per_round(
        10, [&] { benchmark::DoNotOptimize(crm::agenda::range::agenda_range(c, FROM, TO, FROM)); });
    state.counters["x_range"] = per_call / range;
    state.SetLabel(fmt::format("{} series, {} bytes", 500 * state.range(0), bytes));
}

BENCHMARK(BM_AgendaRange)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgendaRangeAnswer)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgendaConflicts)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSelects)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
