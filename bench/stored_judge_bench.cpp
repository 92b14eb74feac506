// The judgement of stored values at the opening (crm/opening_judge.hpp), and what it spares the
// lists of a database an earlier version filled.
//
// BM_OpeningJudge/0: the whole judgement of the big gym (bench/big-gym.sql: 10,000 members,
// 500,000 entries), as the first opening by this version runs it (its mark removed before each
// round); /1: the check every later opening makes (the mark read, nothing judged).
//
// BM_OddGym/<state>: member search (crm_member_search, the whole list) and the desk's day
// (crm_visits_day) over ODD members (QV_BENCH_ODD, 300) whose instants of creation, and the
// creation of a membership each, hold a text of QV_BENCH_ODD_TEXT bytes (4 MiB - 1 by default, the
// restore's ceiling, as an earlier version's restore kept them), each with a pass today whose
// warnings are as long, among 10,000 members of the big gym:
//   0: the same gym with the texts the program writes (the baseline);
//   1: the long texts as an earlier version left them, read by this version's lists without the
//      opening's judgement (what the lists cost before it);
//   2: the same file once its opening judged it (the texts cleared: no list reads them).
// Counters: `ms` of each call; `judge_ms`, the judgement of state 2's file at its opening.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_gym.hpp"
#include "crm/backup.hpp"
#include "crm/dispatch.hpp"
#include "crm/opening_judge.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::size_t from_env(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct BigGym : bench::ScratchGym {
    explicit BigGym(std::string_view name) : ScratchGym(name) { bench::seed_big_gym(conn()); }
};

void forget_judgement(const store::sql::Connection& c) {
    bench::must(c.exec("DELETE FROM crm_settings WHERE key IN ('stored_judged', 'stored_unread')"));
}

void BM_OpeningJudge(benchmark::State& state) {
    static auto gym = std::make_unique<BigGym>("judge-bench");
    const auto& c = gym->conn();
    const bool judged = state.range(0) == 1;
    crm::stored::Judged last;
    for (auto _ : state) {
        if (!judged) {
            state.PauseTiming();
            forget_judgement(c);
            state.ResumeTiming();
        }
        last = bench::must(crm::stored::judge_at_opening(c));
    }
    state.counters["ran"] = last.ran ? 1 : 0;
    state.counters["rewritten"] = static_cast<double>(last.rewritten);
}

// The big gym with ODD members whose stamps (and their memberships' and passes' warnings) are long.
struct OddGym : bench::ScratchGym {
    double judge_ms = 0;
    OddGym(std::string_view name, int state) : ScratchGym(name) {
        const auto& c = conn();
        bench::seed_big_gym(c);
        const auto odd = from_env("QV_BENCH_ODD", 300);
        const auto bytes = from_env("QV_BENCH_ODD_TEXT", crm::backup::MAX_TESTO_CAMPO - 1);
        if (state == 0) return;
        // As an earlier version's restore kept them: written past the judgement of the opening.
        bench::must(c.exec("BEGIN"));
        bench::must(c.run(
            "UPDATE members SET created_at = printf('%.*c', ?2, 'x') WHERE id <= ?1",
            {store::sql::Value(static_cast<std::int64_t>(odd)),
             store::sql::Value(static_cast<std::int64_t>(bytes))}));
        bench::must(c.run(
            "UPDATE subscriptions SET created_at = printf('%.*c', ?2, 'x') WHERE id IN "
            "(SELECT min(id) FROM subscriptions WHERE member_id <= ?1 GROUP BY member_id)",
            {store::sql::Value(static_cast<std::int64_t>(odd)),
             store::sql::Value(static_cast<std::int64_t>(bytes))}));
        bench::must(c.run(
            "INSERT INTO crm_visits (member_id, at, direction, source, warnings, created_at) "
            "SELECT id, date('now', 'localtime') || 'T06:00:00', 'in', 'reception', "
            "printf('%.*c', ?2, 'x'), '2025-01-01T00:00:00Z' FROM members WHERE id <= ?1",
            {store::sql::Value(static_cast<std::int64_t>(odd)),
             store::sql::Value(static_cast<std::int64_t>(bytes))}));
        bench::must(c.exec("COMMIT"));
        if (state == 1) return;
        forget_judgement(c);
        const auto t0 = Clock::now();
        bench::must(crm::stored::judge_at_opening(c));
        judge_ms = ms_since(t0);
    }
};

void BM_OddGym(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    static std::unique_ptr<OddGym> gym;
    static int built = -1;
    if (built != which) {
        gym.reset();
        gym = std::make_unique<OddGym>("odd-bench", which);
        built = which;
    }
    const auto& c = gym->conn();
    const std::string today = bench::must(c.scalar("SELECT date('now', 'localtime')"))
                                  .transform([](const store::sql::Value& v) {
                                      return std::get<std::string>(v);
                                  })
                                  .value_or("");
    double search_ms = 0, day_ms = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto s = crm::dispatch::dispatch(c, "crm_member_search", nlohmann::json{{"today", today}},
                                         "2025-01-01T00:00:00Z");
        search_ms = ms_since(t0);
        if (!s) state.SkipWithError(s.error().message.c_str());
        t0 = Clock::now();
        auto d = crm::dispatch::dispatch(c, "crm_visits_day", nlohmann::json{{"date", today}},
                                         "2025-01-01T00:00:00Z");
        day_ms = ms_since(t0);
        if (!d) state.SkipWithError(d.error().message.c_str());
    }
    state.counters["search_ms"] = search_ms;
    state.counters["day_ms"] = day_ms;
    state.counters["judge_ms"] = gym->judge_ms;
}

}  // namespace

BENCHMARK(BM_OpeningJudge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OddGym)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);
