// subscriptions::load of the whole gym (10,000 members, 30,000 memberships, a third of them
// entry-limited, 5,000 suspensions, 500,000 visits) from a real database file, the same load
// followed by the view of every membership on one day (what a report over every member does), and
// the load of one member, beside the raw steps of the rows the whole load reads (`x_raw`: the
// load's time over theirs in the same run). The "statements" counter is the number of SQL
// statements one load runs, counted by SQLite's statement trace.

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
#include "crm/subscriptions.hpp"

namespace {

namespace fs = std::filesystem;
namespace subs = crm::subscriptions;
using store::sql::Value;

constexpr int MEMBERS = 10'000;
constexpr int PER_MEMBER = 3;  // 30,000 memberships
constexpr int SUSPENSIONS = 5'000;
constexpr int VISITS = 500'000;

using bench::must;

struct Fixture : bench::ScratchGym {
    Fixture() : ScratchGym("subscriptions-bench") {
        const auto& c = db->conn();
        std::mt19937 rng(7);
        const crm::Date base = *crm::Date::parse("2024-01-01");

        must(c.exec("BEGIN"));
        bench::add_members(c, MEMBERS);
        // Three consecutive periods of 120 days per member; about a third have entries.
        auto sub = must(c.prepare(
            "INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, "
            "duration_unit, start_date, end_date, renewal_of, created_at, entries_total) VALUES "
            "(?1, NULL, 'Piano', 5000, 120, 'day', ?2, ?3, ?4, '2024-01-01T08:00:00Z', ?5)"));
        std::int64_t id = 0;
        for (int m = 1; m <= MEMBERS; ++m) {
            const crm::Date first = base + static_cast<std::int64_t>(rng() % 60);
            for (int k = 0; k < PER_MEMBER; ++k) {
                ++id;
                const crm::Date start = first + 120 * k;
                const Value renewal = k == 0 ? store::sql::null() : Value(id - 1);
                const Value entries =
                    rng() % 3 == 0 ? Value(std::int64_t(10 + rng() % 20)) : store::sql::null();
                const Value params[] = {Value(std::int64_t(m)), Value(start.to_string()),
                                        Value((start + 119).to_string()), renewal, entries};
                must(sub.bind_all(params));
                must(sub.run());
                must(sub.reset());
            }
        }
        auto susp = must(c.prepare(
            "INSERT INTO subscription_suspensions (subscription_id, from_date, to_date, reason) "
            "SELECT id, date(start_date, '+10 days'), date(start_date, '+19 days'), 'viaggio' "
            "FROM subscriptions WHERE id = ?1"));
        for (int i = 0; i < SUSPENSIONS; ++i) {
            must(susp.bind(1, Value(std::int64_t(1 + rng() % id))));
            must(susp.run());
            must(susp.reset());
        }
        auto visit =
            must(c.prepare("INSERT INTO crm_visits (member_id, at, direction, source, created_at) "
                           "VALUES (?1, ?2, ?3, 'reception', '2024-01-01T08:00:00Z')"));
        for (int i = 0; i < VISITS; ++i) {
            const crm::Date d = base + static_cast<std::int64_t>(rng() % 400);
            const Value params[] = {
                Value(std::int64_t(1 + rng() % MEMBERS)),
                Value(fmt::format("{}T{:02}:{:02}:00", d, 6 + rng() % 16, rng() % 60)),
                Value(std::string(rng() % 7 == 0 ? "out" : "in"))};
            must(visit.bind_all(params));
            must(visit.run());
            must(visit.reset());
        }
        must(c.exec("COMMIT"));
        must(c.exec("ANALYZE"));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The raw floor of the whole gym's load: the rows it reads, stepped on the C API with every column
// read: the suspensions, the first starts of entry-limited memberships, every "in" pass with its
// member and instant, and the memberships.
const std::vector<std::string_view> RAW_LOAD = {
    "SELECT * FROM subscription_suspensions ORDER BY from_date, id",
    "SELECT member_id, min(start_date) FROM subscriptions WHERE entries_total IS NOT NULL "
    "GROUP BY member_id",
    "SELECT member_id, at FROM crm_visits WHERE direction = 'in'",
    "SELECT * FROM subscriptions ORDER BY start_date, id"};

void raw_load(const store::sql::Connection& c) {
    for (const auto sql : RAW_LOAD) bench::step_raw(c.handle(), sql);
}

void BM_LoadAll(benchmark::State& state) {
    const auto& c = fixture().db->conn();
    std::size_t n = 0;
    for (auto _ : state) {
        auto r = subs::load(c, std::nullopt);
        if (!r) state.SkipWithError(r.error().message.c_str());
        n = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["memberships"] = double(n);
    state.counters["statements"] =
        bench::count_statements(c, [&] { (void)subs::load(c, std::nullopt); });
    const double load = bench::seconds_per_round(3, [&] { (void)subs::load(c, std::nullopt); });
    state.counters["x_raw"] = load / bench::seconds_per_round(3, [&] { raw_load(c); });
}
BENCHMARK(BM_LoadAll)->Unit(benchmark::kMillisecond);

void BM_RawLoad(benchmark::State& state) {
    const auto& c = fixture().db->conn();
    for (auto _ : state) raw_load(c);
}
BENCHMARK(BM_RawLoad)->Unit(benchmark::kMillisecond);

void BM_LoadAllAndViewEach(benchmark::State& state) {
    const auto& c = fixture().db->conn();
    const crm::Date today = *crm::Date::parse("2024-06-15");
    std::size_t exhausted = 0;
    for (auto _ : state) {
        auto r = subs::load(c, std::nullopt);
        if (!r) state.SkipWithError(r.error().message.c_str());
        exhausted = 0;
        for (const auto& [member, list] : subs::by_member(std::move(*r)))
            for (const auto& s : list)
                exhausted += subs::view(s, list, today).status == crm::Status::exhausted;
        benchmark::DoNotOptimize(exhausted);
    }
    state.counters["exhausted"] = double(exhausted);
}
BENCHMARK(BM_LoadAllAndViewEach)->Unit(benchmark::kMillisecond);

void BM_LoadOneMember(benchmark::State& state) {
    const auto& c = fixture().db->conn();
    std::int64_t m = 0;
    for (auto _ : state) {
        m = m % MEMBERS + 1;
        auto r = subs::load(c, m);
        benchmark::DoNotOptimize(r);
    }
    state.counters["statements"] = bench::count_statements(c, [&] { (void)subs::load(c, 1); });
}
BENCHMARK(BM_LoadOneMember)->Unit(benchmark::kMicrosecond);

}  // namespace
