// The opening of the big gym (bench/big-gym.sql, grown to the benchmark's members) after a run that
// did not close the database, which left its mark beside the file (killed, the power cut, or the
// database stopped because another program changed its files): the opening checks the whole file
// (PRAGMA quick_check) before anything else reads it.
//   BM_Opening/<members>/<marked>: the opening as the application does it (crm::open_database,
//     the migration's judgement of the stored values included), 0 after a clean end, 1 after one
//     that left the mark; `check_s` the check alone, as SQLite runs it on a connection of its own
//     in the same round (the raw baseline); `file_mb` the file. 10,000 members; 50,000 too with
//     QV_BENCH_OPENING_50K=1.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_gym.hpp"
#include "crm/migrations.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The folder of the templates, removed when the benchmark ends.
struct Templates {
    fs::path dir = fs::temp_directory_path() / fmt::format("qv-opening-check-{}", ::getpid());
    ~Templates() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The template file of `members` members at the current schema, made once per size.
fs::path big_gym(int members) {
    static const Templates templates;
    const fs::path& dir = templates.dir;
    const fs::path file = dir / fmt::format("gym-{}.db", members);
    if (fs::exists(file)) return file;
    fs::create_directories(dir);
    {
        auto store = bench::must(crm::open_database(file));
        bench::seed_big_gym(store.conn());
        bench::scale_big_gym(store.conn(), members);
        bench::must(store.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    return file;
}

// PRAGMA quick_check on a plain read-only connection of SQLite's own: seconds.
double raw_check(const fs::path& file) {
    sqlite3* db = nullptr;
    const auto t0 = Clock::now();
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Opening(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const bool marked = state.range(1) != 0;
    const fs::path tpl = big_gym(members);
    const fs::path dir = tpl.parent_path() / fmt::format("run-{}-{}", members, marked);
    double check_s = 0, mb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path file = dir / "bravon.db";
        fs::copy_file(tpl, file);
        mb = static_cast<double>(fs::file_size(file)) / 1e6;
        check_s = raw_check(file);
        if (marked) std::ofstream(store::segno_aperto(file)) << "aperto\n";
        state.ResumeTiming();
        auto opened = crm::open_database(file);
        if (!opened) state.SkipWithError(opened.error().message().c_str());
        state.PauseTiming();
        opened = std::unexpected(store::StoreError::io(""));
        state.ResumeTiming();
    }
    fs::remove_all(dir);
    state.counters["check_s"] = check_s;
    state.counters["file_mb"] = mb;
}

void sizes(benchmark::internal::Benchmark* b) {
    const char* big = std::getenv("QV_BENCH_OPENING_50K");
    for (int members : {10'000, 50'000}) {
        if (members == 50'000 && !(big != nullptr && std::string_view(big) == "1")) continue;
        b->Args({members, 0});
        b->Args({members, 1});
    }
    b->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_Opening)->Apply(sizes);

}  // namespace
