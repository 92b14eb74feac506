// crm_member_appointments beside crm_member_overview for one member of the big gym (10,000
// members, 30 weekly classes with their bookings), with 2,000 more appointment series of other
// members (weekly and daily, over the year) and the member's own 12, both through the crm
// dispatcher on one connection. The member's appointments read only the member's series; before,
// they built the whole gym's year of agenda (lessons, memberships and certificates included) and
// kept one member's items. Counters: `items` (the appointments answered), `x_overview` (the
// appointments' time over the overview's, measured in the same run).

#include <benchmark/benchmark.h>

#include <ctime>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_gym.hpp"
#include "crm/dispatch.hpp"
#include "util/json_testo.hpp"

namespace {

using Json = nlohmann::json;

constexpr std::int64_t MEMBER = 42;
constexpr std::string_view NOW = "2030-01-01T08:00:00Z";

std::string today_text() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

struct Gym {
    bench::ScratchGym scratch{"appointments"};
    std::string today = today_text();

    Gym() {
        bench::seed_big_gym(scratch.conn());
        bench::must(scratch.conn().exec(fmt::format(R"(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999)
INSERT INTO agenda_series (kind, category, title, member_id, start_date, all_day, start_time,
  duration_min, freq, by_weekday, created_at)
  SELECT 'appointment', 'consultation', 'Colloquio', 1 + (i * 37) % 10000,
         date('{0}', '-' || (i % 60) || ' days'), 0, printf('%02d:30', 8 + i % 10), 30,
         CASE WHEN i % 3 = 0 THEN 'daily' ELSE 'weekly' END,
         CASE WHEN i % 3 = 0 THEN NULL ELSE 'TU' END, '2029-01-01T08:00:00Z' FROM n
  WHERE 1 + (i * 37) % 10000 <> {1};
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 11)
INSERT INTO agenda_series (kind, category, title, member_id, start_date, all_day, start_time,
  duration_min, freq, by_weekday, created_at)
  SELECT 'appointment', 'trial', 'Prova', {1}, date('{0}', '+' || (i * 9) || ' days'), 0, '18:00',
         45, CASE WHEN i % 4 = 0 THEN 'weekly' ELSE 'none' END,
         CASE WHEN i % 4 = 0 THEN 'TH' END, '2029-01-01T08:00:00Z' FROM n;
COMMIT;
)",
                                                    today, MEMBER)));
    }
};

Gym& gym() {
    static Gym g;
    return g;
}

crm::Result<Json> appointments() {
    return crm::dispatch::dispatch(gym().scratch.conn(), "crm_member_appointments",
                                   Json{{"memberId", MEMBER}, {"today", gym().today}}, NOW);
}

crm::Result<Json> overview() {
    return crm::dispatch::dispatch(gym().scratch.conn(), "crm_member_overview",
                                   Json{{"id", MEMBER}, {"today", gym().today}}, NOW);
}

void BM_MemberAppointmentsBig(benchmark::State& state) {
    auto first = appointments();
    if (!first) return state.SkipWithError(first.error().message.c_str());
    const double call = bench::seconds_per_call(state, appointments);
    const double base = bench::seconds_per_round(50, [] {
        auto r = overview();
        if (!r) throw std::runtime_error(r.error().message);
        benchmark::DoNotOptimize(r);
    });
    state.counters["items"] = static_cast<double>(util::json_testo::valore(*first).size());
    state.counters["x_overview"] = call / base;
}

void BM_MemberOverviewBig(benchmark::State& state) {
    bench::seconds_per_call(state, overview);
}

}  // namespace

BENCHMARK(BM_MemberAppointmentsBig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberOverviewBig)->Unit(benchmark::kMillisecond);
