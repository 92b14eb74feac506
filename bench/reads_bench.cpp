// The gym home's six reads on the big gym (bench/big-gym.sql), through the data-call gate as the
// page's calls reach it, on a thread pool as the command table runs them:
//   BM_HomeCall/<n>: each call alone, warm;
//   BM_HomeRounds: ten rounds of the six started together, each round printed with its time over
//     the slowest call alone (measured in the same run), on the slot's read connections (/0) and,
//     for reference, all on the one writing connection, as every call ran before there were read
//     connections (/1); counters `x_worst` and `x_median` of the rounds, `x_beside`, the largest
//     ratio of a call's time beside the others to its time alone;
//   BM_HomeCold: the slot opened afresh (new connections, as at start-up), the six together at
//     once and then again: `x_warm`, the first round over the second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_gym.hpp"
#include "commands/db.hpp"
#include "commands/porta.hpp"
#include "postazioni/modo.hpp"
#include "util/memoria.hpp"
#include "util/threads.hpp"

namespace {

namespace ch = postazioni::chiamata;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

struct BigGym {
    bench::ScratchGym scratch{"reads"};
    std::optional<commands::Db> db;
    postazioni::ModoApp modo{postazioni::Locale{}};
    std::string today = local_today();

    BigGym() {
        commands::regola_memoria(commands::ARENE_MAX);  // as the application's start does
        bench::seed_big_gym(scratch.conn());
        const auto file = scratch.dir / "bravon.db";
        scratch.db.reset();
        db.emplace(commands::apri_db(false, file));
    }
};

BigGym& gym() {
    static BigGym g;
    return g;
}

// The home's calls, in the order the page sends them.
std::vector<ch::Chiamata> home_calls() {
    const std::string& day = gym().today;
    auto crm = [](const char* cmd, Json args) {
        return ch::Chiamata(ch::Crm{cmd, std::move(args)});
    };
    return {
        crm("crm_report_at_risk", {{"today", day}}),
        crm("crm_agenda_range", {{"from", day}, {"to", day}, {"today", day}}),
        crm("crm_subscriptions_expiring", {{"today", day}, {"days", 30}, {"compact", true}}),
        crm("crm_certificates_expiring", {{"today", day}, {"days", 30}, {"compact", true}}),
        crm("crm_member_search", {{"text", ""},
                                  {"includeArchived", false},
                                  {"today", day},
                                  {"compact", true},
                                  {"columns", true}}),
        crm("crm_bookings_to_notify", {{"today", day}}),
    };
}

// One call through the gate, or (`writer`) on the writing connection under the slot's mutex.
void run(ch::Chiamata c, bool writer) {
    auto& g = gym();
    auto r = writer
                 ? commands::with_store(*g.db,
                                        [&](store::Store& s) {
                                            return std::move(c).esegui(s, "2025-01-01T00:00:00Z");
                                        })
                 : commands::porta(*g.db, g.modo, std::move(c));
    if (!r) throw std::runtime_error(r.error().message);
    benchmark::DoNotOptimize(r);
}

// The calling thread's processor time, in seconds.
double thread_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

util::ThreadPool& pool() {
    static util::ThreadPool p{{.name = "bench-letture", .max_threads = 64}};
    return p;
}

struct Together {
    std::vector<double> each;  // each call's seconds
    std::vector<double> cpu;   // each call's processor seconds
    double all = 0;            // the whole's seconds
};

// The calls started together on the pool.
Together together(std::vector<ch::Chiamata> calls, bool writer) {
    using Timed = std::pair<double, double>;
    std::vector<std::future<Timed>> running;
    const auto t0 = Clock::now();
    for (auto& c : calls) {
        auto task =
            std::make_shared<std::packaged_task<Timed()>>([c = std::move(c), writer]() mutable {
                const auto s = Clock::now();
                const double cpu = thread_cpu();
                run(std::move(c), writer);
                return Timed{std::chrono::duration<double>(Clock::now() - s).count(),
                             thread_cpu() - cpu};
            });
        running.push_back(task->get_future());
        if (!pool().submit([task] { (*task)(); })) throw std::runtime_error("pool closed");
    }
    Together out;
    for (auto& f : running) {
        auto [wall, cpu] = f.get();
        out.each.push_back(wall);
        out.cpu.push_back(cpu);
    }
    out.all = std::chrono::duration<double>(Clock::now() - t0).count();
    return out;
}

// One call alone on the pool, as the page's single calls run: its seconds and processor seconds.
std::pair<double, double> alone_of(std::size_t i, bool writer) {
    std::vector<ch::Chiamata> one;
    one.push_back(home_calls()[i]);
    auto t = together(std::move(one), writer);
    return {t.each[0], t.cpu[0]};
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_HomeCall(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    (void)gym();
    for (auto _ : state) run(home_calls()[n], false);
}
BENCHMARK(BM_HomeCall)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten rounds of the six together; each call alone three times before and once after. Beside the
// wall-clock ratios, `x_cpu_beside`: the largest ratio of a call's processor time beside the others
// to its time alone, which a machine busy with other work leaves unchanged.
void BM_HomeRounds(benchmark::State& state) {
    const bool writer = state.range(0) == 1;
    const bool trim = state.range(0) == 2;
    constexpr int ROUNDS = 10;
    together(home_calls(), writer);  // as the page's first visit: every connection has served
    std::vector<std::vector<double>> alone(6), alone_cpu(6), beside(6), beside_cpu(6);
    std::vector<double> rounds;
    auto measure_alone = [&] {
        for (std::size_t i = 0; i < 6; ++i) {
            auto [wall, cpu] = alone_of(i, writer);
            alone[i].push_back(wall);
            alone_cpu[i].push_back(cpu);
        }
    };
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) measure_alone();
        for (int r = 0; r < ROUNDS; ++r) {
            if (trim) util::memoria::restituisci();
            auto t = together(home_calls(), writer);
            rounds.push_back(t.all);
            for (std::size_t i = 0; i < 6; ++i) {
                beside[i].push_back(t.each[i]);
                beside_cpu[i].push_back(t.cpu[i]);
            }
        }
        measure_alone();
    }
    double slowest = 0;
    double worst_beside = 0;
    double worst_cpu = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        slowest = std::max(slowest, median(alone[i]));
        worst_beside = std::max(worst_beside, median(beside[i]) / median(alone[i]));
        worst_cpu = std::max(worst_cpu, median(beside_cpu[i]) / median(alone_cpu[i]));
    }
    std::string line;
    for (double r : rounds) line += fmt::format(" {:.0f}", r * 1000);
    std::string calls;
    for (std::size_t i = 0; i < 6; ++i)
        calls += fmt::format(" {:.0f}/{:.0f} ({:.0f}/{:.0f} cpu)", median(alone[i]) * 1000,
                             median(beside[i]) * 1000, median(alone_cpu[i]) * 1000,
                             median(beside_cpu[i]) * 1000);
    const char* what = writer ? "writer"
                       : trim ? "read connections, memory handed back before each round"
                              : "read connections";
    fmt::print("{}: each call alone/beside the others (ms):{}\n", what, calls);
    fmt::print("{}: slowest call alone {:.0f} ms; the six together, round by round (ms):{}\n", what,
               slowest * 1000, line);
    state.counters["x_worst"] = *std::ranges::max_element(rounds) / slowest;
    state.counters["x_median"] = median(rounds) / slowest;
    state.counters["x_beside"] = worst_beside;
    state.counters["x_cpu_beside"] = worst_cpu;
}
BENCHMARK(BM_HomeRounds)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The slot opened afresh, as at start-up (new connections: no statement, page or map yet), the six
// together at once, then again.
void BM_HomeCold(benchmark::State& state) {
    auto& g = gym();
    const auto file = g.scratch.dir / "bravon.db";
    std::vector<double> cold;
    std::vector<double> warm;
    for (auto _ : state) {
        g.db.reset();
        g.db.emplace(commands::apri_db(false, file));
        cold.push_back(together(home_calls(), false).all);
        warm.push_back(together(home_calls(), false).all);
    }
    state.counters["cold_ms"] = median(cold) * 1000;
    state.counters["warm_ms"] = median(warm) * 1000;
    state.counters["x_warm"] = median(cold) / median(warm);
}
BENCHMARK(BM_HomeCold)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
