// `db_get` through the whole command path (table, argument reading, executor and blocking-pool
// hops, the gate with the mode's change lock and the Db mutex, the store, JSON of the answer)
// beside plain SQLite point reads on the same file, alone and with 8 concurrent callers.
//
// Raw:      a prepared statement reused, bind, step, copy of the `doc` text.
// Raw+JSON: the same and the text parsed as JSON (what the store does on top of SQLite).
// With 8 callers the raw reads share one connection under a mutex (the process keeps one
// connection, as the command path does) and, for reference, use one connection each.
//
// The ratio to report is command / raw at the same number of callers (items per second).
//
// The caller of a command waits for the reply the way a thread that has nothing else to do does
// (std::atomic::wait: a few spins, then sleep), so its own wake-up is part of every figure. Two
// variants tell the costs apart: *Spin callers busy-wait for the reply, which leaves only what
// the table and the pool add; *Cold calls come 1 ms apart, after the pool's threads have gone to
// sleep, the case of a single call from an idle program. BM_HopPool/N is the empty hop on a pool
// whose idle threads watch for work for N microseconds before they sleep. BM_TableInline runs the
// command's own work (arguments, table, body, answer) on the calling thread, BM_GateHopSpin the
// gate behind one hop: together with BM_Gate they split the path into its parts.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_gym.hpp"
#include "commands/db.hpp"
#include "commands/ipc.hpp"
#include "commands/porta.hpp"
#include "commands/table.hpp"
#include "postazioni/modo.hpp"
#include "util/threads.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int DOCS = 10'000;

class App : public commands::AppHandle {
  public:
    void emit(std::string_view, const commands::Json&) override {}
    void restart() override {}
    commands::State& state() override { return state_; }

  private:
    commands::State state_;
};

struct Fixture {
    fs::path dir;
    fs::path file;
    std::vector<std::string> keys;  // random order
    App app;
    commands::Table table = commands::ipc_table();
    commands::Workers workers;
    std::optional<commands::Dispatcher> dispatcher;

    Fixture() {
        dir = fs::temp_directory_path() / fmt::format("qv-commands-bench-{}", ::getpid());
        fs::remove_all(dir);
        file = dir / "bravon.db";
        auto db = std::make_shared<commands::Db>(commands::apri_db(false, file));
        auto filled = commands::with_store(
            *db, [&](store::Store& s) -> std::expected<void, commands::CmdError> {
                std::vector<store::TxOp> ops;
                for (int i = 0; i < DOCS; ++i) {
                    json doc = bench::workout_doc(i, "v1");
                    keys.push_back(doc["key"].get<std::string>());
                    ops.push_back(store::TxOp::put(std::move(doc)));
                }
                if (auto r = s.apply_batch("entries", ops); !r)
                    return std::unexpected(commands::cmd_error_from_store(r.error()));
                return {};
            });
        if (!filled) throw std::runtime_error(filled.error().message);
        std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
        app.state().manage(db);
        app.state().manage(std::make_shared<postazioni::ModoApp>(postazioni::Locale{}));
        dispatcher.emplace(table, app, workers);
    }
    ~Fixture() {
        workers.shutdown();
        fs::remove_all(dir);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// One raw connection with its statement.
struct Raw {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    explicit Raw(const fs::path& file) {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_prepare_v2(db, "SELECT doc FROM \"entries\" WHERE \"key\" = ?1", -1, &st, nullptr);
    }
    ~Raw() {
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    std::string read(const std::string& key) {
        sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        std::string doc;
        if (sqlite3_step(st) == SQLITE_ROW) {
            doc.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
        }
        sqlite3_reset(st);
        return doc;
    }
};

void BM_Raw(benchmark::State& state) {
    auto& f = fixture();
    Raw raw(f.file);
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
    for (auto _ : state) benchmark::DoNotOptimize(raw.read(f.keys[i++ % f.keys.size()]));
    state.SetItemsProcessed(state.iterations());
}

void BM_RawJson(benchmark::State& state) {
    auto& f = fixture();
    Raw raw(f.file);
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(json::parse(raw.read(f.keys[i++ % f.keys.size()])));
    state.SetItemsProcessed(state.iterations());
}

// 8 callers on one connection, serialised by a mutex.
void BM_RawShared(benchmark::State& state) {
    auto& f = fixture();
    static Raw* shared = nullptr;
    static std::mutex m;
    if (state.thread_index() == 0) shared = new Raw(f.file);
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
    for (auto _ : state) {
        std::lock_guard lock(m);
        benchmark::DoNotOptimize(shared->read(f.keys[i++ % f.keys.size()]));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete shared;
        shared = nullptr;
    }
}

// The gate and the store on the calling thread: the command path without its thread hops.
void BM_Gate(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = commands::porta(
            f.app, postazioni::chiamata::DbGet{"entries", f.keys[i++ % f.keys.size()]});
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

// The command's own work on the calling thread: the argument object, the table's lookup and
// argument reading, the body (gate and store), the answer. What db_get costs without hops.
void BM_TableInline(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        commands::Json args = commands::Json::object();
        args["store"] = "entries";
        args["key"] = f.keys[i++ % f.keys.size()];
        const auto* entry = f.table.find("db_get");
        auto bound = entry->prepare(args);
        auto r = (*bound)(f.app);
        commands::Answer answer = r ? std::move(*r) : commands::Answer::reject(r.error());
        if (!answer.ok || !answer.value.is_object()) {
            state.SkipWithError("db_get did not answer the document");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
}

// Waits until the reply has set `done`: asleep (after the few spins of std::atomic::wait) or
// busy.
void wait_reply(std::atomic<int>& done, bool spin) {
    if (!spin) {
        done.wait(0, std::memory_order_acquire);
        return;
    }
    while (done.load(std::memory_order_acquire) == 0) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void reply_done(std::atomic<int>& done) {
    done.store(1, std::memory_order_release);
    done.notify_one();
}

// One hop to `pool` and back, with no work.
void hop(benchmark::State& state, util::ThreadPool& pool, bool spin) {
    std::atomic<int> done = 0;
    for (auto _ : state) {
        done.store(0, std::memory_order_relaxed);
        commands::bloccante(
            pool, [] { return std::expected<int, commands::CmdError>(1); },
            [&](std::expected<int, commands::CmdError>) { reply_done(done); });
        wait_reply(done, spin);
    }
    state.SetItemsProcessed(state.iterations());
}

// One hop to the blocking pool and back, with no work.
void BM_Hop(benchmark::State& state) {
    hop(state, fixture().workers.blocking, false);
}
void BM_HopSpin(benchmark::State& state) {
    hop(state, fixture().workers.blocking, true);
}
// The same on a pool of its own with the spin given in microseconds.
void BM_HopPool(benchmark::State& state) {
    util::ThreadPool pool(
        {.name = "bench", .max_threads = 64, .spin = std::chrono::microseconds(state.range(0))});
    hop(state, pool, false);
    state.counters["threads"] = static_cast<double>(pool.threads());
}

// The gate and the store behind one hop to the blocking pool, the caller busy-waiting.
void BM_GateHopSpin(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        std::atomic<int> done = 0;
        commands::bloccante(
            f.workers.blocking,
            [&f, key = f.keys[i++ % f.keys.size()]] {
                return commands::porta(f.app, postazioni::chiamata::DbGet{"entries", key});
            },
            [&](std::expected<commands::Json, commands::CmdError> r) {
                benchmark::DoNotOptimize(r);
                reply_done(done);
            });
        wait_reply(done, true);
    }
    state.SetItemsProcessed(state.iterations());
}

// One db_get through the dispatcher, answered into `answer`.
bool db_get(Fixture& f, std::size_t i, bool spin) {
    std::atomic<int> done = 0;
    commands::Answer answer;
    commands::Json args = commands::Json::object();
    args["store"] = "entries";
    args["key"] = f.keys[i % f.keys.size()];
    f.dispatcher->invoke("db_get", std::move(args), [&](commands::Answer a) {
        answer = std::move(a);
        reply_done(done);
    });
    wait_reply(done, spin);
    return answer.ok && answer.value.is_object();
}

void command(benchmark::State& state, bool spin) {
    auto& f = fixture();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
    for (auto _ : state) {
        if (!db_get(f, i++, spin)) {
            state.SkipWithError("db_get did not answer the document");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        state.counters["threads"] = static_cast<double>(f.workers.blocking.threads());
}

void BM_Command(benchmark::State& state) {
    command(state, false);
}
void BM_CommandSpin(benchmark::State& state) {
    command(state, true);
}

// Calls 1 ms apart: the pool's threads are asleep when each call comes.
void BM_CommandCold(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto start = std::chrono::steady_clock::now();
        if (!db_get(f, i++, false)) {
            state.SkipWithError("db_get did not answer the document");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Raw)->UseRealTime();
BENCHMARK(BM_RawJson)->UseRealTime();
BENCHMARK(BM_Gate)->UseRealTime();
BENCHMARK(BM_TableInline)->UseRealTime();
BENCHMARK(BM_Hop)->UseRealTime();
BENCHMARK(BM_HopSpin)->UseRealTime();
BENCHMARK(BM_HopPool)->Arg(0)->Arg(20)->Arg(50)->Arg(100)->Arg(200)->UseRealTime();
BENCHMARK(BM_GateHopSpin)->UseRealTime();
BENCHMARK(BM_Command)->UseRealTime();
BENCHMARK(BM_CommandSpin)->UseRealTime();
BENCHMARK(BM_CommandCold)->UseManualTime()->Iterations(500);
BENCHMARK(BM_RawShared)->Threads(8)->UseRealTime();
BENCHMARK(BM_Raw)->Threads(8)->UseRealTime();
BENCHMARK(BM_Command)->Threads(8)->UseRealTime();
