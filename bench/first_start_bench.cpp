// The first start after an update on the big gym as the version before gym schema 7 left it
// (bench/big-gym.sql in the tables of schema 6, grown to the benchmark's members), opened as the
// application opens it: on the slot's own thread (Db::apri_in_sottofondo), the window's thread
// free.
//   BM_FirstStart/<members>: `return_ms`, how long the caller's thread waits before it may show
//     the window; `first_report_ms`, until the page can show a phase; `longest_gap_ms`, the longest
//     time without a report (the page's figure standing still); `copy_s` and `migration_s`, the two
//     phases; `last_share`, the migration's share told last before its end (how near the guess of
//     its steps came); `copy_mb`, the copy's size. 10,000 members; 50,000 too with
//     QV_BENCH_FIRST_START_50K=1.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_gym.hpp"
#include "commands/db.hpp"
#include "fixtures/crm/builders.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The template file of `members` members at schema 6, made once per size.
fs::path old_gym(int members) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("qv-first-start-{}", ::getpid());
    const fs::path file = dir / fmt::format("six-{}.db", members);
    if (fs::exists(file)) return file;
    fs::create_directories(dir);
    auto store = bench::must(store::Store::prepare(crm_fixtures::open(file), {}));
    crm_fixtures::build_schema(store.conn(), 6);
    bench::seed_big_gym(store.conn());
    bench::scale_big_gym(store.conn(), members);
    bench::must(store.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    return file;
}

void BM_FirstStart(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const fs::path tpl = old_gym(members);
    const fs::path dir = tpl.parent_path() / fmt::format("run-{}", members);
    double return_ms = 0, first_ms = 0, gap_ms = 0, copy_s = 0, migration_s = 0, last = 0, mb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path file = dir / "bravon.db";
        fs::copy_file(tpl, file);
        std::mutex m;
        struct Report {
            Clock::time_point at;
            std::string phase;
            double share;
        };
        std::vector<Report> told;
        state.ResumeTiming();

        const auto t0 = Clock::now();
        {
            commands::Db db = commands::apri_db(false, file, true);
            db.apri_in_sottofondo([&](double f, std::string_view phase) {
                std::lock_guard lock(m);
                told.push_back({Clock::now(), std::string(phase), f});
            });
            return_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            // The first call waits for the opening, as the page's first call does.
            auto ok = commands::with_store(
                db, [](store::Store&) -> std::expected<int, commands::CmdError> { return 1; });
            if (!ok) state.SkipWithError(ok.error().message.c_str());
            const auto copies = db.apertura().copie;
            mb = copies.empty() ? 0 : static_cast<double>(copies[0].byte) / 1e6;
        }
        const auto end = Clock::now();
        std::lock_guard lock(m);
        const auto ms = [](auto a, auto b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
        };
        first_ms = told.empty() ? 0 : ms(t0, told.front().at);
        gap_ms = 0;
        auto prev = t0;
        Clock::time_point copy_end = t0;
        for (const auto& r : told) {
            gap_ms = std::max(gap_ms, ms(prev, r.at));
            prev = r.at;
            if (r.phase == "copia") copy_end = r.at;
            if (r.phase == "migrazione" && r.share < 1) last = r.share;
        }
        gap_ms = std::max(gap_ms, ms(prev, end));
        copy_s = ms(t0, copy_end) / 1000;
        migration_s = ms(copy_end, end) / 1000;
    }
    fs::remove_all(tpl.parent_path());
    state.counters["return_ms"] = return_ms;
    state.counters["first_report_ms"] = first_ms;
    state.counters["longest_gap_ms"] = gap_ms;
    state.counters["copy_s"] = copy_s;
    state.counters["migration_s"] = migration_s;
    state.counters["last_share"] = last;
    state.counters["copy_mb"] = mb;
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(10'000);
    const char* big = std::getenv("QV_BENCH_FIRST_START_50K");
    if (big != nullptr && std::string_view(big) == "1") b->Arg(50'000);
    b->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}
BENCHMARK(BM_FirstStart)->Apply(sizes);

}  // namespace
