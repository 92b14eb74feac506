// The agenda's expansion of 1,000 series (five frequencies, started 1 to 50 years before the
// window) over a 42-day window, beside the same walks started from the first period. A rule with
// a count that is never reached walks from the first period with the same result, so the pair
// measures what the skip-ahead saves. The per-age runs hold every series at one age: the
// skip-ahead's time stays flat while the walk from the first period grows with the age.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "crm/agenda/recurrence.hpp"

namespace {

using namespace crm::agenda::recurrence;
using crm::Date;

constexpr int SERIES = 1000;
constexpr std::int64_t WINDOW_DAYS = 42;

const Date FROM = *Date::parse("2024-06-03");
const Date TO = FROM + (WINDOW_DAYS - 1);

// Series i: frequency i mod 5, interval 1 to 3, started `age` years (or 1 to 50 when age is 0)
// before the window.
std::vector<Rule> rules(int age, bool from_first_period) {
    const Freq freqs[] = {Freq::none, Freq::daily, Freq::weekly, Freq::monthly, Freq::yearly};
    std::vector<Rule> out;
    out.reserve(SERIES);
    for (int i = 0; i < SERIES; ++i) {
        Rule r;
        r.freq = freqs[i % 5];
        const int years = age > 0 ? age : 1 + (i * 7) % 50;
        r.start_date = FROM - (static_cast<std::int64_t>(years) * 365 + i % 30);
        r.interval = r.freq == Freq::none ? 1 : 1 + i % 3;
        if (r.freq == Freq::weekly) r.by_weekday = {1, 3, 5};
        if (from_first_period) r.count = std::numeric_limits<std::int64_t>::max();
        out.push_back(std::move(r));
    }
    return out;
}

void expand(benchmark::State& state, const std::vector<Rule>& list) {
    const Shape shape{60, "09:00", 1};
    std::size_t produced = 0;
    for (auto _ : state) {
        for (const Rule& r : list) {
            auto occ = occurrences(r, shape, {}, FROM, TO);
            produced += occ.size();
            benchmark::DoNotOptimize(occ);
        }
    }
    state.SetItemsProcessed(state.iterations() * SERIES);
    state.counters["occurrences"] =
        benchmark::Counter(static_cast<double>(produced) / static_cast<double>(state.iterations()));
}

void BM_SkipAhead(benchmark::State& state) {
    expand(state, rules(static_cast<int>(state.range(0)), false));
}

void BM_FromFirstPeriod(benchmark::State& state) {
    expand(state, rules(static_cast<int>(state.range(0)), true));
}

// Argument 0: ages 1 to 50 mixed; otherwise every series that many years old.
BENCHMARK(BM_SkipAhead)
    ->ArgName("age")
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Arg(25)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FromFirstPeriod)
    ->ArgName("age")
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Arg(25)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
