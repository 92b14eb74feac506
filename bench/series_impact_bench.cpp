// crm_series_impact through the crm dispatcher: the preview of a weekday change ("all", Mondays
// and Thursdays to Mondays only) of a lesson series holding 200 bookings (one per lesson, from
// today on, half of them on the Thursdays the change cancels), in a gym of 100,000 bookings that
// are not cancelled (499 other weekly series) and 1,000 cancelled ones. Beside it, the two raw
// reads every preview makes of the whole table (the live bookings before the change and the live
// ids after it), stepped on the C API reading every column. Counters: `bookings` (live rows in
// the database), `cancelled` (the answer's count), `preview_ms` and `raw_ms` (one preview, the two
// raw reads), `x_raw` (the preview's time over the two raw reads', measured in the same run).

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

constexpr std::string_view TODAY = "2030-01-07";
constexpr std::string_view NOW = "2030-01-07T08:00:00Z";
constexpr std::int64_t SERIES = 1;

// Series 1: Mondays and Thursdays from 2030-01-07, one booking per lesson for 100 weeks.
// Series 2..500: Mondays from 2029-01-01, 200 bookings each (100 weeks, two members).
constexpr std::string_view DATA = R"(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO members (id, first_name, last_name, notes, created_at)
  SELECT i, 'Nome' || i, 'Cognome' || i, '', '2028-01-01T08:00:00Z' FROM n;
INSERT INTO crm_courses (id, name, color, default_capacity, default_duration_min, created_at)
  VALUES (1, 'Corso', '#336699', 20, 60, '2028-01-01T08:00:00Z');
INSERT INTO agenda_series (id, kind, title, start_date, all_day, start_time, duration_min, freq,
  by_weekday, created_at, course_id, capacity)
  VALUES (1, 'lesson', 'Pilates', '2030-01-07', 0, '18:00', 60, 'weekly', 'MO,TH',
          '2028-01-01T08:00:00Z', 1, 20);
WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
INSERT INTO agenda_series (id, kind, title, start_date, all_day, start_time, duration_min, freq,
  by_weekday, created_at, course_id, capacity)
  SELECT i, 'lesson', 'Lezione ' || i, '2029-01-01', 0, printf('%02d:00', 8 + i % 12), 60,
         'weekly', 'MO', '2028-01-01T08:00:00Z', 1, 20 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199)
INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, created_at)
  SELECT 1, date('2030-01-07', '+' || ((i / 2) * 7 + (i % 2) * 3) || ' days'), 1 + i % 1000,
         'booked', '2029-12-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99799)
INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, created_at)
  SELECT 2 + i % 499, date('2029-01-01', '+' || (((i / 499) % 100) * 7) || ' days'),
         1 + i / 499, CASE WHEN i % 7 = 3 THEN 'waiting' ELSE 'booked' END,
         '2028-12-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, cancelled_at,
  created_at)
  SELECT 2 + i % 499, date('2029-01-01', '+' || (((i / 499) % 100) * 7) || ' days'),
         500 + i / 499, 'cancelled', '2028-12-02T08:00:00Z', '2028-12-01T08:00:00Z' FROM n;
COMMIT;
)";

constexpr std::string_view RAW_BEFORE =
    "SELECT id, series_id, occurrence_date FROM crm_bookings WHERE status <> 'cancelled'";
constexpr std::string_view RAW_AFTER = "SELECT id FROM crm_bookings WHERE status <> 'cancelled'";

nlohmann::json args() {
    return nlohmann::json{{"id", SERIES},
                          {"action", "update"},
                          {"input",
                           {{"kind", "lesson"},
                            {"title", "Pilates"},
                            {"startDate", "2030-01-07"},
                            {"allDay", false},
                            {"startTime", "18:00"},
                            {"durationMin", 60},
                            {"freq", "weekly"},
                            {"byWeekday", {"MO"}},
                            {"courseId", 1},
                            {"capacity", 20}}},
                          {"scope", "all"},
                          {"today", TODAY}};
}

struct Gym : bench::ScratchGym {
    std::int64_t bookings = 0;
    std::int64_t cancelled = 0;

    Gym() : ScratchGym("series-impact-bench") {
        if (auto r = db->conn().exec(DATA); !r) throw std::runtime_error(r.error().message());
        auto n = db->conn().scalar("SELECT count(*) FROM crm_bookings WHERE status <> 'cancelled'");
        bookings = std::get<std::int64_t>(**n);
        // One call up front: the answer must be the expected one.
        auto r = call();
        if (!r) throw std::runtime_error(r.error().message);
        cancelled = (*r)["cancelledBookings"].get<std::int64_t>();
        if (cancelled != 100 || (*r)["lessons"] != 100)
            throw std::runtime_error("unexpected answer " + r->dump());
    }
    crm::Result<nlohmann::json> call() const {
        return crm::dispatch::dispatch(db->conn(), "crm_series_impact", args(), NOW);
    }
};

Gym& gym() {
    static auto g = std::make_unique<Gym>();
    return *g;
}

void raw_reads(sqlite3* db) {
    bench::step_raw(db, RAW_BEFORE);
    bench::step_raw(db, RAW_AFTER);
}

double raw_seconds(Gym& g) {
    return bench::seconds_per_round(20, [&] { raw_reads(g.db->conn().handle()); });
}

void BM_SeriesImpact(benchmark::State& state) {
    auto& g = gym();
    const double per_call = bench::seconds_per_call(state, [&] { return g.call(); });
    state.counters["bookings"] = static_cast<double>(g.bookings);
    state.counters["cancelled"] = static_cast<double>(g.cancelled);
    const double raw = raw_seconds(g);
    state.counters["preview_ms"] = per_call * 1e3;
    state.counters["raw_ms"] = raw * 1e3;
    state.counters["x_raw"] = per_call / raw;
}
BENCHMARK(BM_SeriesImpact)->Unit(benchmark::kMillisecond);

void BM_RawReads(benchmark::State& state) {
    auto& g = gym();
    for (auto _ : state) raw_reads(g.db->conn().handle());
}
BENCHMARK(BM_RawReads)->Unit(benchmark::kMillisecond);

}  // namespace
