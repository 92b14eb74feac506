// The gym home's six reads on the big gym (bench/big-gym.sql), through the data-call gate as the
// page's calls reach it: each call alone (BM_HomeCall/<n>), and the six started together from six
// threads as the page sends them (BM_HomeTogether), on the slot's read connections (/0) and, for
// reference, all on the one writing connection, as every call ran before there were read
// connections (/1).
//
// Counters of BM_HomeTogether, from rounds measured in the same run: `x_slowest`, the six together
// over the slowest of them alone; `x_beside`, the largest ratio of a call's time beside the others
// to its time alone (1 when no call waits for another).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_gym.hpp"
#include "commands/db.hpp"
#include "commands/porta.hpp"
#include "postazioni/modo.hpp"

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

double seconds_of(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The calls started together, each on its own thread; answers each call's seconds and the whole's.
std::pair<std::vector<double>, double> together(std::vector<ch::Chiamata> calls, bool writer) {
    std::vector<std::future<double>> running;
    const auto t0 = Clock::now();
    for (auto& c : calls)
        running.push_back(std::async(std::launch::async, [c = std::move(c), writer]() mutable {
            const auto s = Clock::now();
            run(std::move(c), writer);
            return std::chrono::duration<double>(Clock::now() - s).count();
        }));
    std::vector<double> each;
    for (auto& f : running) each.push_back(f.get());
    return {each, std::chrono::duration<double>(Clock::now() - t0).count()};
}

void BM_HomeCall(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) run(home_calls()[n], false);
}
BENCHMARK(BM_HomeCall)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HomeTogether(benchmark::State& state) {
    const bool writer = state.range(0) == 1;
    constexpr int ROUNDS = 3;
    // Two rounds together first: each of the six read connections then has its page cache filled,
    // as after the page's first visit; alone, a call takes the connection that came back last.
    for (int r = 0; r < 2; ++r) together(home_calls(), writer);
    std::vector<double> alone(6, 1e9);
    for (int r = 0; r < ROUNDS; ++r)
        for (std::size_t i = 0; i < 6; ++i)
            alone[i] = std::min(alone[i], seconds_of([&] { run(home_calls()[i], writer); }));
    std::vector<double> beside(6, 1e9);
    double whole = 1e9;
    for (auto _ : state) {
        auto [each, all] = together(home_calls(), writer);
        whole = std::min(whole, all);
        for (std::size_t i = 0; i < 6; ++i) beside[i] = std::min(beside[i], each[i]);
    }
    double worst = 0;
    for (std::size_t i = 0; i < 6; ++i) worst = std::max(worst, beside[i] / alone[i]);
    state.counters["x_slowest"] = whole / *std::ranges::max_element(alone);
    state.counters["x_beside"] = worst;
}
BENCHMARK(BM_HomeTogether)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
