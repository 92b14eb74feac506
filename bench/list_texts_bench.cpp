// Lists over a gym whose texts are at the import's per-column ceiling (crm::backup::MAX_TESTO_CAMPO
// - 1 bytes: what a restore of a file from outside may bring back), at the size of the files that
// broke the screens: 250 members whose first and last names are that long, the first of them with
// 200 passes today and 10 daily appointment series whose titles are that long. Beside it the same
// gym with those texts at TEXT_MAX characters, what the forms write: the baseline of the same run.
//
// BM_ListAtCeiling/<case>: one list sub-command through the dispatcher with its answer written as
// JSON text, as the page gets it (the case's name is the label). Counters: `bytes`, `peak_mib` (the
// growth of the resident size in a forked child, tests/picco.hpp) and `ms` at the ceiling;
// `base_bytes`, `base_peak_mib`, `base_ms` on the baseline gym; `x_base`, ms over base_ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_gym.hpp"
#include "crm/backup.hpp"
#include "crm/dispatch.hpp"
#include "crm/error.hpp"
#include "crm/query.hpp"
#include "picco.hpp"
#include "util/memoria.hpp"

namespace {

using Json = nlohmann::json;

constexpr std::string_view NOW = "2025-03-03T10:00:00Z";
constexpr std::string_view TODAY = "2025-03-03";
constexpr int MEMBERS = 250;
constexpr int PASSES = 200;
constexpr int SERIES = 10;
constexpr double MiB = 1024.0 * 1024.0;

Json must_call(const store::sql::Connection& c, std::string_view cmd, Json args) {
    auto r = crm::dispatch::dispatch(c, cmd, std::move(args), NOW);
    if (!r) throw std::runtime_error(fmt::format("{}: {}", cmd, r.error().message));
    return std::move(*r);
}

// The gym, its long texts `text` bytes each.
struct Gym : bench::ScratchGym {
    std::int64_t first = 0;

    explicit Gym(std::size_t text) : ScratchGym(fmt::format("list-texts-{}", text)) {
        const auto& c = conn();
        for (int i = 0; i < MEMBERS; ++i) {
            const auto id =
                must_call(c, "crm_member_create",
                          {{"input", {{"firstName", "Nome"}, {"lastName", "Cognome"}}}})["id"]
                    .get<std::int64_t>();
            if (i == 0) first = id;
        }
        for (int i = 0; i < SERIES; ++i)
            must_call(c, "crm_series_create",
                      {{"input",
                        {{"kind", "appointment"},
                         {"category", "consultation"},
                         {"title", "Colloquio"},
                         {"memberId", first},
                         {"startDate", TODAY},
                         {"allDay", false},
                         {"startTime", fmt::format("{:02}:00", 8 + i)},
                         {"durationMin", 30},
                         {"freq", "daily"}}}});
        bench::must(c.exec("BEGIN"));
        bench::must(c.exec(fmt::format(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1) "
            "INSERT INTO crm_visits (member_id, at, direction, source, created_at) "
            "SELECT {}, '{}T' || printf('%02d:%02d:00', 7 + i / 60, i % 60), 'in', 'reception', "
            "'{}' FROM n",
            PASSES, first, TODAY, NOW)));
        const std::string long_text(text, 'x');
        using store::sql::Value;
        if (!crm::query::run(c, "UPDATE members SET first_name = ?1, last_name = ?1",
                             {Value(long_text)}) ||
            !crm::query::run(c, "UPDATE agenda_series SET title = ?1", {Value(long_text)}))
            throw std::runtime_error("the long texts were not written");
        bench::must(c.exec("COMMIT"));
    }
};

Gym& gym(std::size_t text) {
    static std::map<std::size_t, std::unique_ptr<Gym>> gyms;
    auto& g = gyms[text];
    if (!g) g = std::make_unique<Gym>(text);
    return *g;
}

struct Case {
    const char* name;
    const char* cmd;
    Json args;  // a "memberId" of 0 is the first member's
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"desk day", "crm_visits_day", {{"date", TODAY}}},
        {"member visits", "crm_member_visits", {{"memberId", 0}}},
        {"agenda 1 day", "crm_agenda_range", {{"from", TODAY}, {"to", TODAY}, {"today", TODAY}}},
        {"agenda 7 days",
         "crm_agenda_range",
         {{"from", TODAY}, {"to", "2025-03-09"}, {"today", TODAY}}},
        {"agenda 31 days",
         "crm_agenda_range",
         {{"from", TODAY}, {"to", "2025-04-02"}, {"today", TODAY}}},
        {"agenda conflicts 7 days",
         "crm_agenda_conflicts",
         {{"from", TODAY}, {"to", "2025-03-09"}, {"today", TODAY}}},
        {"member appointments", "crm_member_appointments", {{"memberId", 0}, {"today", TODAY}}},
        {"member search",
         "crm_member_search",
         {{"text", ""}, {"includeArchived", false}, {"today", TODAY}}},
        {"member search by name",
         "crm_member_search",
         {{"text", "xxx"}, {"includeArchived", true}, {"today", TODAY}}},
        {"member search compact",
         "crm_member_search",
         {{"text", ""}, {"includeArchived", false}, {"today", TODAY}, {"compact", true}}},
        {"member search columns",
         "crm_member_search",
         {{"text", ""},
          {"includeArchived", false},
          {"today", TODAY},
          {"compact", true},
          {"columns", true}}},
    };
    return all;
}

struct Figures {
    double bytes = 0;
    double peak_mib = 0;
    double ms = 0;
};

// One case on the gym: its answer's size, the peak of a call in a child, the time of a call.
Figures measure(const Gym& g, const Case& k, int rounds) {
    Json args = k.args;
    if (args.contains("memberId")) args["memberId"] = g.first;
    const auto& c = g.conn();
    std::size_t bytes = 0;
    const auto call = [&] {
        auto r = crm::dispatch::dispatch(c, k.cmd, args, NOW);
        if (!r) throw std::runtime_error(fmt::format("{}: {}", k.name, r.error().message));
        bytes = r->dump().size();
    };
    util::memoria::restituisci();
    const auto peak = qvtest::picco_di([&] {
        try {
            call();
            return 1;
        } catch (...) {
            return 0;
        }
    });
    if (peak.esito != 1) throw std::runtime_error(fmt::format("{} failed in the child", k.name));
    const double s = bench::seconds_per_round(rounds, call);
    return {static_cast<double>(bytes), static_cast<double>(peak.crescita) / MiB, s * 1e3};
}

void BM_ListAtCeiling(benchmark::State& state) {
    const Case& k = cases()[static_cast<std::size_t>(state.range(0))];
    auto& ceiling = gym(crm::backup::MAX_TESTO_CAMPO - 1);
    auto& base = gym(crm::TEXT_MAX);
    Figures at{}, b{};
    try {
        for (auto _ : state) at = measure(ceiling, k, 1);
        b = measure(base, k, 3);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.SetLabel(k.name);
    state.counters["bytes"] = at.bytes;
    state.counters["peak_mib"] = at.peak_mib;
    state.counters["ms"] = at.ms;
    state.counters["base_bytes"] = b.bytes;
    state.counters["base_peak_mib"] = b.peak_mib;
    state.counters["base_ms"] = b.ms;
    state.counters["x_base"] = at.ms / b.ms;
}

BENCHMARK(BM_ListAtCeiling)->DenseRange(0, 10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
