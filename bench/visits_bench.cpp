// A front-desk registration, `crm_visit_register` through the crm dispatcher (its own write
// transaction: member check, duplicate search, warnings from the member's memberships, visits and
// certificate, the insert, the day's directions and, with marking on, the day's lesson
// attendance), beside a raw one-row INSERT transaction into crm_visits on the same file in the
// same run. The gym: 10,000 members, 20,000 memberships (half of the members on an
// entry-limited pass), 500,000 visits, attendance marking on, a daily 18:00 lesson with a quarter
// of the members booked on each registration day. Compare the two times per call for the ratio.
//
// The lesson lookup is a stand-in read from the agenda tables (one statement per booking); the
// lessons module's own lookup resolves the recurrence as well.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench_gym.hpp"
#include "crm/attendance.hpp"
#include "crm/dispatch.hpp"
#include "crm/query.hpp"

namespace {

namespace fs = std::filesystem;
using store::sql::Value;

constexpr int MEMBERS = 10'000;
constexpr int VISITS = 500'000;
constexpr int BOOKED_DAYS = 30;
constexpr std::string_view NOW = "2025-01-01T08:00:00Z";

using bench::must;

std::optional<crm::attendance::LessonTime> lesson_time(const store::sql::Connection& c,
                                                       std::int64_t series, crm::Date) {
    auto st = crm::query::prepare(
        c, "SELECT start_time, duration_min FROM agenda_series WHERE id = ?1 AND kind = 'lesson'",
        {Value(series)});
    if (!st || !st->step().value_or(false)) return std::nullopt;
    return crm::attendance::LessonTime{st->get_text(0).value_or(""),
                                       st->get_opt_int(1).value_or(std::nullopt)};
}

struct Fixture : bench::ScratchGym {
    Fixture() : ScratchGym("visits-bench") {
        const auto& c = db->conn();
        std::mt19937 rng(11);
        const crm::Date base = *crm::Date::parse("2024-01-01");
        const crm::Date bench_day = *crm::Date::parse("2025-01-01");

        must(c.exec("BEGIN"));
        bench::add_members(c, MEMBERS);
        // Two memberships per member: a past year and the current one (an entry-limited pass
        // for every other member).
        auto sub = must(
            c.prepare("INSERT INTO subscriptions (member_id, plan_name, price_cents, duration_n, "
                      "duration_unit, start_date, end_date, created_at, entries_total) VALUES "
                      "(?1, 'Piano', 5000, 12, 'month', ?2, ?3, '2024-01-01T08:00:00Z', ?4)"));
        for (int m = 1; m <= MEMBERS; ++m) {
            const Value limited = m % 2 ? Value(std::int64_t(400)) : store::sql::null();
            const Value first[] = {Value(std::int64_t(m)), Value("2024-01-01"), Value("2024-12-31"),
                                   store::sql::null()};
            const Value second[] = {Value(std::int64_t(m)), Value("2025-01-01"),
                                    Value("2025-12-31"), limited};
            for (const auto& p : {std::span<const Value>(first), std::span<const Value>(second)}) {
                must(sub.bind_all(p));
                must(sub.run());
                must(sub.reset());
            }
        }
        must(
            c.exec("INSERT INTO medical_certificates (member_id, kind, expires_on, created_at) "
                   "SELECT id, 'non_agonistico', '2025-06-30', '2024-01-01T08:00:00Z' FROM "
                   "members"));
        auto visit =
            must(c.prepare("INSERT INTO crm_visits (member_id, at, direction, source, created_at) "
                           "VALUES (?1, ?2, ?3, 'reception', '2024-01-01T08:00:00Z')"));
        for (int i = 0; i < VISITS; ++i) {
            const crm::Date d = base + static_cast<std::int64_t>(rng() % 366);
            const Value params[] = {
                Value(std::int64_t(1 + rng() % MEMBERS)),
                Value(fmt::format("{}T{:02}:{:02}:00", d, 6 + rng() % 16, rng() % 60)),
                Value(std::string(rng() % 2 ? "out" : "in"))};
            must(visit.bind_all(params));
            must(visit.run());
            must(visit.reset());
        }
        // The evening lesson of every registration day, a quarter of the members booked on it.
        must(
            c.exec("INSERT INTO agenda_series (kind, title, start_date, all_day, start_time, "
                   "duration_min, freq, created_at) VALUES ('lesson', 'Pilates', '2025-01-01', "
                   "0, '18:00', 60, 'daily', '2024-01-01T08:00:00Z')"));
        auto booking = must(c.prepare(
            "INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, created_at) "
            "VALUES (1, ?1, ?2, 'booked', '2024-01-01T08:00:00Z')"));
        for (int d = 0; d < BOOKED_DAYS; ++d)
            for (int m = 1 + d % 4; m <= MEMBERS; m += 4) {
                const Value params[] = {Value((bench_day + d).to_string()), Value(std::int64_t(m))};
                must(booking.bind_all(params));
                must(booking.run());
                must(booking.reset());
            }
        must(c.exec("COMMIT"));
        must(c.exec("ANALYZE"));

        crm::attendance::set_lesson_lookup(lesson_time);
        auto on = crm::dispatch::dispatch(
            c, "crm_settings_set",
            {{"settings", {{"enrollmentFeeCents", 0}, {"checkinAttendanceEnabled", true}}},
             {"today", "2025-01-01"}},
            NOW);
        if (!on) throw std::runtime_error(on.error().message);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::int64_t scalar(const store::sql::Connection& c, std::string_view sql) {
    auto v = must(c.scalar(sql));
    return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : 0;
}

// Each call a different member; one passage per member and day, so none is a duplicate.
void BM_RegisterThroughDispatch(benchmark::State& state) {
    const auto& c = fixture().db->conn();
    const crm::Date first = *crm::Date::parse("2025-01-01");
    const auto marked_before = scalar(c,
                                      "SELECT count(*) FROM crm_bookings WHERE attended_at "
                                      "IS NOT NULL");
    static std::int64_t k = 0;  // across the runs of the benchmark: never the same day twice
    for (auto _ : state) {
        const std::int64_t m = k % MEMBERS + 1;
        const crm::Date d = first + k / MEMBERS;
        ++k;
        auto r = crm::dispatch::dispatch(
            c, "crm_visit_register",
            {{"memberId", m}, {"source", "reception"}, {"at", fmt::format("{}T17:45:00", d)}}, NOW);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
        if ((*r)["duplicate"].get<bool>()) {
            state.SkipWithError("unexpected duplicate");
            break;
        }
    }
    state.counters["marked"] =
        double(scalar(c, "SELECT count(*) FROM crm_bookings WHERE attended_at IS NOT NULL") -
               marked_before);
    // SQL statements of one registration of a member booked on that day's lesson.
    const std::int64_t next_day = k / MEMBERS + 1;
    static std::int64_t probes = 0;  // a member not yet seen on that day at each run
    const std::int64_t probe_member = 1 + next_day % 4 + 4 * probes++;
    crm::Result<crm::dispatch::Json> probe;
    const int statements = bench::count_statements(c, [&] {
        probe = crm::dispatch::dispatch(c, "crm_visit_register",
                                        {{"memberId", probe_member},
                                         {"source", "reception"},
                                         {"at", fmt::format("{}T17:50:00", first + next_day)}},
                                        NOW);
    });
    if (!probe) state.SkipWithError(probe.error().message.c_str());
    state.counters["statements"] = statements;
}
BENCHMARK(BM_RegisterThroughDispatch)->Unit(benchmark::kMicrosecond);

// The floor: BEGIN, one prepared INSERT into crm_visits, COMMIT.
void BM_RawInsertTransaction(benchmark::State& state) {
    const auto& c = fixture().db->conn();
    auto insert = must(
        c.prepare("INSERT INTO crm_visits (member_id, at, direction, source, warnings, created_at) "
                  "VALUES (?1, ?2, 'in', 'reception', '[]', ?3)"));
    std::int64_t k = 0;
    for (auto _ : state) {
        const Value params[] = {
            Value(k % MEMBERS + 1),
            Value(fmt::format("2026-01-01T{:02}:{:02}:{:02}", k / 3600 % 24, k / 60 % 60, k % 60)),
            Value(std::string(NOW))};
        ++k;
        must(c.exec("BEGIN"));
        must(insert.bind_all(params));
        must(insert.run());
        must(insert.reset());
        must(c.exec("COMMIT"));
    }
}
BENCHMARK(BM_RawInsertTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace
