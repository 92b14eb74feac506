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

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/db.hpp"
#include "commands/ipc.hpp"
#include "commands/porta.hpp"
#include "commands/table.hpp"
#include "postazioni/modo.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int DOCS = 10'000;

json entry(int i) {
    return {{"key", fmt::format("v1::cardio::{:08}", i)},
            {"vaultId", "v1"},
            {"kind", "cardio"},
            {"id", fmt::format("{:08}", i)},
            {"startedAt", "2024-03-01T07:30:00.000Z"},
            {"endedAt", "2024-03-01T08:15:00.000Z"},
            {"updatedAt", "2024-03-01T08:20:00.000Z"},
            {"deletedAt", nullptr},
            {"hash", "9f2c4e1b7a3d5f60"},
            {"payload",
             {{"sport", "run"},
              {"distanceM", 10250 + i % 1000},
              {"durationS", 2700},
              {"avgHr", 148.5},
              {"laps", json::array({1000, 1000, 1000, 1000})}}}};
}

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
                    json doc = entry(i);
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

// One hop to the blocking pool and back, with no work.
void BM_Hop(benchmark::State& state) {
    auto& f = fixture();
    std::atomic<int> done = 0;
    for (auto _ : state) {
        done.store(0, std::memory_order_relaxed);
        commands::bloccante(
            f.workers.blocking, [] { return std::expected<int, commands::CmdError>(1); },
            [&](std::expected<int, commands::CmdError>) {
                done.store(1, std::memory_order_release);
                done.notify_one();
            });
        done.wait(0, std::memory_order_acquire);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Command(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
    std::atomic<int> done = 0;
    commands::Answer answer;
    for (auto _ : state) {
        done.store(0, std::memory_order_relaxed);
        commands::Json args = commands::Json::object();
        args["store"] = "entries";
        args["key"] = f.keys[i++ % f.keys.size()];
        f.dispatcher->invoke("db_get", std::move(args), [&](commands::Answer a) {
            answer = std::move(a);
            done.store(1, std::memory_order_release);
            done.notify_one();
        });
        done.wait(0, std::memory_order_acquire);
        if (!answer.ok || !answer.value.is_object()) {
            state.SkipWithError("db_get did not answer the document");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Raw)->UseRealTime();
BENCHMARK(BM_RawJson)->UseRealTime();
BENCHMARK(BM_Gate)->UseRealTime();
BENCHMARK(BM_Hop)->UseRealTime();
BENCHMARK(BM_Command)->UseRealTime();
BENCHMARK(BM_RawShared)->Threads(8)->UseRealTime();
BENCHMARK(BM_Raw)->Threads(8)->UseRealTime();
BENCHMARK(BM_Command)->Threads(8)->UseRealTime();
