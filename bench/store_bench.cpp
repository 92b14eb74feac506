// The document store beside plain SQLite doing the same work on the same file, in one run:
// point reads by key on a 50,000-document `entries` store, and a 5,000-document put batch.
// "Raw" runs once preparing its statement per call (as the store does) and once reusing it.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_gym.hpp"
#include "store/store.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every benchmark here draws on one lazily built fixture: a scratch database filled through the
// store, its keys in shuffled order, and a batch of documents to write. The raw variants take the
// SQLite handle of the store's own connection, so both sides work on the same file through the
// same connection. Reads go through raw_read and writes through raw_put; the prepared and reused
// variants differ only in where the statement is prepared and finalized. Writes are committed and
// stay in the file for whatever runs next.
constexpr int DOCS = 50'000;
constexpr int BATCH = 5'000;

struct Fixture {
    fs::path dir;
    // Optional so that the constructor body can open it and the destructor can close it before the
    // directory goes.
    std::optional<store::Store> db;
    std::vector<std::string> keys;  // random order
    std::vector<json> batch;

    Fixture() {
        // The process id keeps concurrent runs apart; the removal below clears leftovers of an
        // earlier process with the same id.
        dir = fs::temp_directory_path() / fmt::format("qv-store-bench-{}", ::getpid());
        fs::remove_all(dir);
        auto opened = store::Store::open(dir / "bravon.db", {});
        if (!opened) throw std::runtime_error(opened.error().message());
        db.emplace(std::move(*opened));
        std::vector<store::TxOp> ops;
        for (int i = 0; i < DOCS; ++i) {
            json doc = bench::workout_doc(i, i % 2 ? "v1" : "v2");
            keys.push_back(doc["key"].get<std::string>());
            ops.push_back(store::TxOp::put(std::move(doc)));
        }
        if (auto r = db->apply_batch("entries", ops); !r)
            throw std::runtime_error(r.error().message());
        // The fixed seed gives the same read order on every run with the same standard library,
        // and reads don't follow insertion order.
        std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
        for (int i = 0; i < BATCH; ++i) batch.push_back(bench::workout_doc(i, "v3"));
    }
    ~Fixture() {
        // The database must be closed before its files are removed.
        db.reset();
        fs::remove_all(dir);
    }
    sqlite3* handle() const { return db->conn().handle(); }
};

Fixture& fixture() {
    // Built on the first call, so the seeding falls outside the timed loops, which start after it.
    static Fixture f;
    return f;
}

constexpr const char* GET_SQL = R"(SELECT doc FROM "entries" WHERE key = ?1)";
constexpr const char* PUT_SQL =
    R"(INSERT OR REPLACE INTO "entries" (key, vault_id, doc) VALUES (?1, ?2, ?3))";

// ---- get --------------------------------------------------------------------------------------

void BM_StoreGet(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        auto doc = f.db->get("entries", store::Key(f.keys[i++ % f.keys.size()]));
        // Two failures are told apart: an error from the store, and a successful call that found
        // no document.
        if (!doc || !*doc) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetItemsProcessed(state.iterations());
}

// Returns a null json when no row comes back, which callers treat as failure. The statement is
// left on its row, so the caller must reset or finalize it before the next bind. SQLITE_STATIC
// makes no copy: the key must outlive the step.
json raw_read(sqlite3_stmt* st, const std::string& key) {
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    json doc;
    if (sqlite3_step(st) == SQLITE_ROW) {
        // The text is fetched before its byte count, so the count matches the UTF-8 form. The
        // pointer dies at reset or finalize, but parsing leaves a document that owns its data.
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        doc =
            json::parse(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, 0))));
    }
    return doc;
}

void BM_RawGetPrepared(benchmark::State& state) {
    auto& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(f.handle(), GET_SQL, -1, &st, nullptr);
        auto doc = raw_read(st, f.keys[i++ % f.keys.size()]);
        sqlite3_finalize(st);
        if (doc.is_null()) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(doc);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawGetReused(benchmark::State& state) {
    auto& f = fixture();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(f.handle(), GET_SQL, -1, &st, nullptr);
    std::size_t i = 0;
    for (auto _ : state) {
        auto doc = raw_read(st, f.keys[i++ % f.keys.size()]);
        sqlite3_reset(st);
        if (doc.is_null()) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(doc);
    }
    sqlite3_finalize(st);
    state.SetItemsProcessed(state.iterations());
}

// ---- put batch --------------------------------------------------------------------------------

void BM_StoreBatch(benchmark::State& state) {
    auto& f = fixture();
    std::vector<store::TxOp> ops;
    // Copied once, before timing, so the fixture's batch stays intact for the raw variants.
    for (const auto& d : f.batch) ops.push_back(store::TxOp::put(d));
    for (auto _ : state) {
        if (auto r = f.db->apply_batch("entries", ops); !r) state.SkipWithError("batch failed");
    }
    // Counts documents, not rounds: 10 iterations report 50,000 items.
    state.SetItemsProcessed(state.iterations() * BATCH);
}

bool raw_put(sqlite3_stmt* st, const json& doc) {
    const auto& key = doc["key"].get_ref<const std::string&>();
    const auto& vault = doc["vaultId"].get_ref<const std::string&>();
    // Serialized inside the timed call; the string must live until the step, since it is bound
    // without a copy.
    std::string text = doc.dump();
    sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, vault.data(), static_cast<int>(vault.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    bool ok = sqlite3_step(st) == SQLITE_DONE;
    // Reset keeps the old bindings, whose text pointer dangles after return; each call rebinds all
    // three parameters before stepping.
    sqlite3_reset(st);
    return ok;
}

void BM_RawBatchPrepared(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // One transaction spans the batch; without it each of the 5,000 inserts would commit on
        // its own.
        sqlite3_exec(f.handle(), "BEGIN DEFERRED", nullptr, nullptr, nullptr);
        for (const auto& doc : f.batch) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(f.handle(), PUT_SQL, -1, &st, nullptr);
            if (!raw_put(st, doc)) state.SkipWithError("put failed");
            sqlite3_finalize(st);
        }
        sqlite3_exec(f.handle(), "COMMIT", nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void BM_RawBatchReused(benchmark::State& state) {
    auto& f = fixture();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(f.handle(), PUT_SQL, -1, &st, nullptr);
    for (auto _ : state) {
        sqlite3_exec(f.handle(), "BEGIN DEFERRED", nullptr, nullptr, nullptr);
        for (const auto& doc : f.batch)
            if (!raw_put(st, doc)) state.SkipWithError("put failed");
        sqlite3_exec(f.handle(), "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(st);
    state.SetItemsProcessed(state.iterations() * BATCH);
}

}  // namespace

BENCHMARK(BM_StoreGet);
BENCHMARK(BM_RawGetPrepared);
BENCHMARK(BM_RawGetReused);
BENCHMARK(BM_StoreBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBatchPrepared)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawBatchReused)->Unit(benchmark::kMillisecond);
