// Export and import of a large gym: 5,000 members, 200,000 visits, 50,000 bookings.
// Peak memory is the process's resident high-water mark after each benchmark (counter
// "peak_rss_mb"); run one benchmark at a time (--benchmark_filter) to read each one's own peak.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "bench_gym.hpp"
#include "crm/backup.hpp"

namespace {

namespace fs = std::filesystem;

double peak_rss_mb() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct Gym : bench::ScratchGym {
    Gym() : ScratchGym("crm-backup-bench") {
        auto r = conn().exec(R"(
BEGIN;
INSERT INTO plans (id, name, price_cents, duration_n, duration_unit) VALUES (1, 'Mensile', 5000, 1, 'month');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO members (id, first_name, last_name, birth_date, email, phone, city, notes, created_at,
  checkin_code, checkin_pin)
  SELECT i, 'Nome' || i, 'Cognome' || i, '1990-01-01', 'socio' || i || '@example.org',
         '+39 333 000' || i, 'Bologna', '', '2024-01-01T08:00:00Z', 'QR' || i, printf('%06d', i)
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
  start_date, end_date, created_at)
  SELECT i, 1, 'Mensile', 5000, 1, 'month', '2024-01-01', '2024-01-31', '2024-01-01T08:00:00Z' FROM n;
INSERT INTO crm_rooms (id, name, created_at) VALUES (1, 'Sala', '2024-01-01T08:00:00Z');
INSERT INTO crm_courses (id, name, default_capacity, default_duration_min, created_at)
  VALUES (1, 'Yoga', 20, 60, '2024-01-01T08:00:00Z');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)
INSERT INTO agenda_series (id, kind, title, start_date, all_day, freq, created_at, course_id, room_id, capacity)
  SELECT i, 'lesson', 'Lezione ' || i, '2024-01-01', 0, 'weekly', '2024-01-01T08:00:00Z', 1, 1, 20 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999)
INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, created_at)
  SELECT 1 + i % 50, date('2024-01-01', '+' || (i / 5000) || ' days'), 1 + i % 5000, 'booked',
         '2024-01-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999)
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT 1 + i % 5000, strftime('%Y-%m-%dT%H:%M:%S', 1704096000 + i * 60, 'unixepoch'),
         CASE WHEN i % 2 = 0 THEN 'in' ELSE 'out' END, 'reception', '2024-01-01T08:00:00Z' FROM n;
COMMIT;
)");
        if (!r) std::abort();
    }
};

Gym& gym() {
    static Gym g;
    return g;
}

void BM_CrmExport(benchmark::State& state) {
    const auto& conn = gym().conn();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto doc = crm::backup::crm_export(conn);
        if (!doc) state.SkipWithError(doc.error().message.c_str());
        state.PauseTiming();
        bytes = doc->dump().size();
        state.ResumeTiming();
    }
    state.counters["doc_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_CrmExport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CrmImport(benchmark::State& state) {
    const auto& conn = gym().conn();
    auto doc = crm::backup::crm_export(conn);
    if (!doc) {
        state.SkipWithError(doc.error().message.c_str());
        return;
    }
    for (auto _ : state) {
        auto r = crm::backup::crm_import(conn, *doc);
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_CrmImport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
