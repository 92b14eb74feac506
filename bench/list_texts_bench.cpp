// Lists over a gym whose texts are at the import's per-column ceiling (crm::backup::MAX_TESTO_CAMPO
// - 1 bytes: what a restore of a file from outside may bring back), at the size of the files that
// broke the screens: MEMBERS members whose first and last names are that long, the first of them
// with 200 passes today and 10 daily appointment series whose titles are that long; the first SOLD
// of them with a current membership whose plan name and cancellation reason are that long (the
// first member's with a suspension whose reason is too); PLANS plans, ROOMS rooms, INSTRUCTORS
// instructors and 5 courses whose names (and descriptions) are that long. Beside it the same gym
// with those texts at TEXT_MAX characters, what the forms write: the baseline of the same run.
//
// The sizes are parameters (environment): QV_BENCH_MEMBERS (1,000), QV_BENCH_SOLD (250),
// QV_BENCH_PLANS (200), QV_BENCH_ROOMS (60), QV_BENCH_INSTRUCTORS (30), QV_BENCH_TEXT (bytes of
// each long text; the ceiling). At the ceiling the gym's file takes some 12 GB.
//
// BM_ListAtCeiling/<case>: one list sub-command through the dispatcher with its answer written as
// JSON text, as the page gets it (the case's name is the label). Counters: `bytes`, `peak_mib` (the
// growth of the resident size in a forked child, tests/picco.hpp) and `ms` at the ceiling;
// `base_bytes`, `base_peak_mib`, `base_ms` on the baseline gym; `x_base`, ms over base_ms.

#include <benchmark/benchmark.h>

#include <cstdlib>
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
using store::sql::Value;

constexpr std::string_view NOW = "2025-03-03T10:00:00Z";
constexpr std::string_view TODAY = "2025-03-03";
constexpr int PASSES = 200;
constexpr int SERIES = 10;
constexpr int COURSES = 5;
constexpr double MiB = 1024.0 * 1024.0;

std::size_t size_from(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::stoull(v) : fallback;
}

struct Sizes {
    int members = static_cast<int>(size_from("QV_BENCH_MEMBERS", 1000));
    int sold = static_cast<int>(size_from("QV_BENCH_SOLD", 250));
    int plans = static_cast<int>(size_from("QV_BENCH_PLANS", 200));
    int rooms = static_cast<int>(size_from("QV_BENCH_ROOMS", 60));
    int instructors = static_cast<int>(size_from("QV_BENCH_INSTRUCTORS", 30));
    std::size_t text = size_from("QV_BENCH_TEXT", crm::backup::MAX_TESTO_CAMPO - 1);
};

const Sizes& sizes() {
    static const Sizes s;
    return s;
}

void run(const store::sql::Connection& c, std::string_view sql,
         std::initializer_list<Value> params = {}) {
    if (!crm::query::run(c, sql, params)) throw std::runtime_error(fmt::format("not run: {}", sql));
}

// The gym, its long texts `text` bytes each, written as a restore writes rows.
struct Gym : bench::ScratchGym {
    std::int64_t first = 1;

    explicit Gym(std::size_t text) : ScratchGym(fmt::format("list-texts-{}", text)) {
        const auto& c = conn();
        const Sizes& n = sizes();
        const Value t{std::string(text, 'x')}, now{std::string(NOW)}, today{std::string(TODAY)};
        const auto each = [](int count) {
            return fmt::format(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1) ",
                count);
        };
        run(c, "BEGIN");
        run(c,
            each(n.members) +
                "INSERT INTO members (first_name, last_name, created_at) "
                "SELECT ?1, ?1, ?2 FROM n",
            {t, now});
        run(c,
            "INSERT INTO plans (name, price_cents, duration_n, duration_unit) "
            "VALUES ('Mensile', 5000, 1, 'month')");
        run(c,
            each(n.plans) +
                "INSERT INTO plans (name, price_cents, duration_n, duration_unit) "
                "SELECT ?1, 5000, 1, 'month' FROM n",
            {t});
        // Current memberships ending within the month, as the deadlines and the risk list see
        // them.
        run(c,
            each(n.sold) +
                "INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, "
                "duration_n, duration_unit, start_date, end_date, cancel_reason, created_at) "
                "SELECT i + 1, 1, ?1, 5000, 1, 'month', date(?2, '-' || (10 + i % 15) || ' days'), "
                "date(?2, '+' || (20 - i % 15) || ' days'), ?1, ?3 FROM n",
            {t, today, now});
        run(c,
            "INSERT INTO subscription_suspensions (subscription_id, from_date, to_date, reason) "
            "VALUES (1, '2025-03-20', '2025-03-25', ?1)",
            {t});
        run(c,
            each(n.rooms) +
                "INSERT INTO crm_rooms (name, capacity, created_at) "
                "SELECT ?1, 20, ?2 FROM n",
            {t, now});
        run(c,
            each(n.instructors) +
                "INSERT INTO crm_instructors (name, phone, created_at) "
                "SELECT ?1, ?1, ?2 FROM n",
            {t, now});
        run(c,
            each(COURSES) +
                "INSERT INTO crm_courses (name, description, default_capacity, "
                "default_duration_min, default_room_id, default_instructor_id, "
                "created_at) SELECT ?1, ?1, 20, 60, 1, 1, ?2 FROM n",
            {t, now});
        run(c,
            each(PASSES) +
                "INSERT INTO crm_visits (member_id, at, direction, source, created_at) "
                "SELECT ?1, ?2 || 'T' || printf('%02d:%02d:00', 7 + i / 60, i % 60), "
                "'in', 'reception', ?3 FROM n",
            {Value(first), today, now});
        run(c,
            each(SERIES) +
                "INSERT INTO agenda_series (kind, category, title, member_id, start_date, "
                "all_day, start_time, duration_min, freq, created_at) SELECT 'appointment', "
                "'consultation', ?1, ?2, ?3, 0, printf('%02d:00', 8 + i), 30, 'daily', ?4 FROM n",
            {t, Value(first), today, now});
        run(c, "COMMIT");
        // Into the file: the first write of a case does not pay for the gym's own log.
        run(c, "PRAGMA wal_checkpoint(TRUNCATE)");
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
    static const Json row = {{"firstName", "Anna"}, {"lastName", "Nuova"}};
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
        {"subscriptions expiring compact",
         "crm_subscriptions_expiring",
         {{"today", TODAY}, {"days", 30}, {"compact", true}}},
        {"members at risk", "crm_report_at_risk", {{"today", TODAY}}},
        {"import check, one row", "crm_member_import_check", {{"rows", Json::array({row})}}},
        {"plans", "crm_plan_list", Json::object()},
        {"rooms", "crm_room_list", {{"includeArchived", true}}},
        {"instructors", "crm_instructor_list", {{"includeArchived", true}}},
        {"courses", "crm_course_list", {{"includeArchived", true}, {"today", TODAY}}},
        // Last: it writes (the row is new once, then a duplicate).
        {"import, one row", "crm_member_import", {{"rows", Json::array({row})}}},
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
    // Timed before the child's call: a write in the child (the import) leaves the log to a
    // process that is gone, which the next transaction here would pay for.
    const double s = bench::seconds_per_round(rounds, call);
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
    return {static_cast<double>(bytes), static_cast<double>(peak.crescita) / MiB, s * 1e3};
}

void BM_ListAtCeiling(benchmark::State& state) {
    const Case& k = cases()[static_cast<std::size_t>(state.range(0))];
    Figures at{}, b{};
    try {
        auto& ceiling = gym(sizes().text);
        auto& base = gym(crm::TEXT_MAX);
        for (auto _ : state) at = measure(ceiling, k, 3);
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

BENCHMARK(BM_ListAtCeiling)->DenseRange(0, 18)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
