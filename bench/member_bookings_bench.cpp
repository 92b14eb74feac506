// crm_member_bookings through the crm dispatcher for a member with 2,000 bookings (one in eleven
// waiting, one in seventeen no-show, one in twenty-three cancelled) on 20 weekly lesson series
// (rooms, instructors, courses, a move every tenth week), half of them before today, in a gym of
// 1,000 members whose other bookings fill the same lessons. Beside it, one raw SQL statement that
// reads the same lines (booking, member name, effective date, time, title, room name) stepped on
// the C API, reading every column. Counters: `bookings` (the member's rows the call reads), `x_raw`
// (the call's time over the raw statement's, measured in the same run).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_gym.hpp"
#include "crm/dispatch.hpp"

namespace {

namespace fs = std::filesystem;

// Half-way through the 100 weeks.
constexpr std::string_view TODAY = "2030-01-21";
constexpr std::string_view NOW = "2030-01-21T08:00:00Z";
constexpr std::int64_t MEMBER = 1;

// 20 weekly series from 2029-02-05 (a Monday), 100 weeks each; the member books all of them.
constexpr std::string_view DATA = R"(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO members (id, first_name, last_name, notes, created_at)
  SELECT i, 'Nome' || i, 'Cognome' || i, '', '2028-01-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
INSERT INTO crm_rooms (id, name, created_at) SELECT i, 'Sala ' || i, '2028-01-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
INSERT INTO crm_instructors (id, name, created_at)
  SELECT i, 'Istruttore ' || i, '2028-01-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)
INSERT INTO crm_courses (id, name, color, default_capacity, default_duration_min, created_at)
  SELECT i, 'Corso ' || i, '#336699', 20, 60, '2028-01-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19)
INSERT INTO agenda_series (id, kind, title, start_date, all_day, start_time, duration_min, freq,
  by_weekday, created_at, course_id, room_id, instructor_id, capacity)
  SELECT i + 1, 'lesson', 'Lezione ' || i, date('2029-02-05', '+' || (i % 5) || ' days'), 0,
         printf('%02d:00', 8 + i % 12), 60, 'weekly',
         CASE i % 5 WHEN 0 THEN 'MO' WHEN 1 THEN 'TU' WHEN 2 THEN 'WE' WHEN 3 THEN 'TH' ELSE 'FR' END,
         '2028-01-01T08:00:00Z', 1 + i % 10, 1 + i % 5, 1 + (i / 5) % 5, 20 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199)
INSERT INTO agenda_exceptions (series_id, original_date, action, date, start_time, room_id)
  SELECT 1 + i % 20, date('2029-02-05', '+' || ((i % 20) % 5 + (i / 20) * 70) || ' days'), 'move',
         date('2029-02-06', '+' || ((i % 20) % 5 + (i / 20) * 70) || ' days'), '20:00',
         CASE WHEN i % 2 = 0 THEN 1 + i % 5 END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, promoted_at, created_at)
  SELECT 1 + i % 20, date('2029-02-05', '+' || ((i % 20) % 5 + (i / 20) * 7) || ' days'), 1,
         CASE WHEN i % 23 = 7 THEN 'cancelled' WHEN i % 11 = 3 THEN 'waiting'
              WHEN i % 17 = 5 THEN 'no_show' ELSE 'booked' END,
         CASE WHEN i % 13 = 0 THEN '2029-01-01T08:00:00Z' END,
         printf('2029-01-01T08:%02d:%02dZ', (i / 60) % 60, i % 60) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
INSERT OR IGNORE INTO crm_bookings (series_id, occurrence_date, member_id, status, created_at)
  SELECT 1 + i % 20, date('2029-02-05', '+' || ((i % 20) % 5 + ((i / 20) % 100) * 7) || ' days'),
         2 + i % 999, 'booked', '2029-01-01T08:00:00Z' FROM n;
COMMIT;
)";

// The member's lines in one statement: the booking, its member, the lesson's effective date,
// time and title (the move's where set) and its room's name (the move's room where set).
constexpr std::string_view RAW = R"(
SELECT b.id, b.series_id, b.occurrence_date, b.member_id, m.last_name || ' ' || m.first_name,
       b.status, b.forced, b.promoted_at, b.notified_at, b.created_at, b.cancelled_at,
       b.attended_at, coalesce(e.date, b.occurrence_date), coalesce(e.start_time, s.start_time, ''),
       coalesce(e.title, s.title), r.name
FROM crm_bookings b JOIN members m ON m.id = b.member_id
JOIN agenda_series s ON s.id = b.series_id
LEFT JOIN agenda_exceptions e ON e.series_id = b.series_id AND e.original_date = b.occurrence_date
LEFT JOIN crm_rooms r ON r.id = coalesce(e.room_id, s.room_id)
WHERE b.member_id = ?1 AND b.status <> 'cancelled'
ORDER BY b.created_at, b.id
)";

struct Gym : bench::ScratchGym {
    std::int64_t bookings = 0;

    Gym() : ScratchGym("member-bookings-bench") {
        if (auto r = db->conn().exec(DATA); !r) throw std::runtime_error(r.error().message());
        auto n = db->conn().scalar(
            "SELECT count(*) FROM crm_bookings WHERE member_id = 1 AND status <> 'cancelled'");
        bookings = std::get<std::int64_t>(**n);
        // One call up front: the answer must be a full one.
        auto r = call();
        if (!r) throw std::runtime_error(r.error().message);
        if ((*r)["upcoming"].size() != 20 || (*r)["past"].size() != 20)
            throw std::runtime_error("unexpected answer");
    }
    crm::Result<nlohmann::json> call() const {
        return crm::dispatch::dispatch(db->conn(), "crm_member_bookings",
                                       nlohmann::json{{"memberId", MEMBER}, {"today", TODAY}}, NOW);
    }
};

Gym& gym() {
    static auto g = std::make_unique<Gym>();
    return *g;
}

void raw_statement(sqlite3* db) {
    bench::step_raw(db, RAW, {MEMBER});
}

double raw_seconds(Gym& g) {
    return bench::seconds_per_round(20, [&] { raw_statement(g.db->conn().handle()); });
}

void BM_MemberBookings(benchmark::State& state) {
    auto& g = gym();
    const double per_call = bench::seconds_per_call(state, [&] { return g.call(); });
    state.counters["bookings"] = static_cast<double>(g.bookings);
    state.counters["x_raw"] = per_call / raw_seconds(g);
}
BENCHMARK(BM_MemberBookings)->Unit(benchmark::kMillisecond);

void BM_InReadTransaction(benchmark::State& state) {
    auto& g = gym();
    for (auto _ : state) {
        (void)g.db->conn().exec("BEGIN");
        auto r = g.call();
        (void)g.db->conn().exec("COMMIT");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_InReadTransaction)->Unit(benchmark::kMillisecond);

void BM_RawStatement(benchmark::State& state) {
    auto& g = gym();
    for (auto _ : state) raw_statement(g.db->conn().handle());
}
BENCHMARK(BM_RawStatement)->Unit(benchmark::kMillisecond);

}  // namespace
