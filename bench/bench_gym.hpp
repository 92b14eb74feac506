#pragma once
// Shared pieces of the benchmarks: a scratch gym database file, statement capture and counting by
// SQLite's statement trace, raw stepping of statements on the C API, timing of the raw rounds,
// and the workout document the store benchmarks fill their stores with.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crm/migrations.hpp"
#include "store/sqlite.hpp"

namespace bench {

// The value of a store result; its message as an exception otherwise.
template <class T>
T must(store::sql::Result<T> r) {
    if (!r) throw std::runtime_error(r.error().message());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A gym database file (current schema, no rows) in the directory "qv-<name>-<pid>" under the
// temporary directory, made afresh and removed with its directory at the end.
struct ScratchGym {
    std::filesystem::path dir;
    std::optional<store::Store> db;

    explicit ScratchGym(std::string_view name) {
        dir = std::filesystem::temp_directory_path() / fmt::format("qv-{}-{}", name, ::getpid());
        std::filesystem::remove_all(dir);
        auto opened = crm::open_database(dir / "bravon.db");
        if (!opened) throw std::runtime_error(opened.error().message());
        db.emplace(std::move(*opened));
    }
    ~ScratchGym() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ScratchGym(const ScratchGym&) = delete;
    ScratchGym& operator=(const ScratchGym&) = delete;

    const store::sql::Connection& conn() const { return db->conn(); }
};

// The text of bench/big-gym.sql, the big gym the web benches write as well: found from the tree's
// top (where `make bench` runs), or two folders above the executable's (build/bench/b_*).
inline std::string big_gym_sql() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    for (const fs::path& p :
         {fs::path("bench/big-gym.sql"),
          exe.parent_path().parent_path().parent_path() / "bench/big-gym.sql"}) {
        std::ifstream in(p, std::ios::binary);
        if (in) return std::string(std::istreambuf_iterator<char>(in), {});
    }
    throw std::runtime_error(
        "bench/big-gym.sql non trovato: lancia il benchmark dalla cima del progetto");
}

// Writes the big gym (bench/big-gym.sql) into the empty gym on `c`, in one transaction.
inline void seed_big_gym(const store::sql::Connection& c) {
    must(c.exec("BEGIN"));
    must(c.exec(big_gym_sql()));
    must(c.exec("COMMIT"));
}

// The big gym grown to `members` members shaped like its own (a month renewing last month's, a
// certificate, every third on an older card too, 50 entries each over the last year), in one
// transaction; nothing is done for `members` up to the big gym's 10,000.
inline void scale_big_gym(const store::sql::Connection& c, int members) {
    if (members <= 10'000) return;
    must(c.exec("BEGIN"));
    must(c.exec(fmt::format(R"(
CREATE TEMP TABLE more_n AS WITH RECURSIVE n(i) AS (SELECT 10000 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1)
  SELECT i, date('now', 'localtime') AS d FROM n;
INSERT INTO members (id, first_name, last_name, phone, notes, created_at)
  SELECT i + 1, 'Socio', 'Bench' || (i + 1), '333' || (i + 1), '',
    date(d, '-' || (400 + i % 600) || ' days') || 'T09:00:00Z' FROM more_n;
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
    start_date, end_date, enrollment_fee_cents, created_at)
  SELECT i + 1, 1, 'Mensile', 4500, 1, 'month', date(d, '-' || (i % 31) || ' days', '-1 month'),
    date(d, '-' || (i % 31) || ' days', '-1 day'), 0,
    date(d, '-' || (i % 31) || ' days', '-1 month') || 'T09:00:00Z' FROM more_n;
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
    start_date, end_date, enrollment_fee_cents, created_at, entries_total)
  SELECT i + 1, 1, 'Mensile', 4500, 1, 'month', date(d, '-' || (i % 31) || ' days'),
    date(d, '-' || (i % 31) || ' days', '+1 month', '-1 day'), 0,
    date(d, '-' || (i % 31) || ' days') || 'T09:00:00Z', CASE WHEN (i + 1) % 3 = 0 THEN 200 END
  FROM more_n;
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
    start_date, end_date, enrollment_fee_cents, created_at, entries_total)
  SELECT i + 1, NULL, 'Carnet', 9000, 12, 'month', date(d, '-400 days'), date(d, '-40 days'), 0,
    date(d, '-400 days') || 'T09:00:00Z', 100 FROM more_n WHERE (i + 1) % 3 = 0;
INSERT INTO medical_certificates (member_id, kind, expires_on, created_at)
  SELECT i + 1, 'non_agonistico', date(d, ((i * 37) % 420 - 60) || ' days'),
    date(d, '-300 days') || 'T09:00:00Z' FROM more_n;
WITH RECURSIVE k(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM k WHERE k < ({0} - 10000) * 50 - 1)
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT 10001 + (k * 7919) % ({0} - 10000),
    date('now', 'localtime', '-' || (1 + k % 365) || ' days') || 'T' ||
      printf('%02d:%02d:00', 7 + k % 13, k % 60),
    'in', 'reception', '2025-01-01T00:00:00Z' FROM k;
DROP TABLE more_n;
)",
                            members)));
    must(c.exec("COMMIT"));
}

// `n` members "Nome" "Cognome <i>" (i from 0), inside the caller's transaction.
inline void add_members(const store::sql::Connection& c, int n) {
    auto member =
        must(c.prepare("INSERT INTO members (first_name, last_name, notes, created_at) "
                       "VALUES ('Nome', ?1, '', '2024-01-01T08:00:00Z')"));
    for (int i = 0; i < n; ++i) {
        must(member.bind(1, store::sql::Value(fmt::format("Cognome {}", i))));
        must(member.run());
        must(member.reset());
    }
}

// How many statements SQLite starts on `c` while `f` runs.
template <class F>
int count_statements(const store::sql::Connection& c, F&& f) {
    int n = 0;
    sqlite3_trace_v2(
        c.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* counter, void*, void*) -> int {
            ++*static_cast<int*>(counter);
            return 0;
        },
        &n);
    f();
    sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
    return n;
}

// The statements SQLite starts on `c` while `f` runs, with their bound values written in.
template <class F>
std::vector<std::string> caught(const store::sql::Connection& c, F&& f) {
    std::vector<std::string> seen;
    sqlite3_trace_v2(
        c.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* p, void*) -> int {
            char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
            static_cast<std::vector<std::string>*>(ctx)->push_back(sql ? sql : "");
            sqlite3_free(sql);
            return 0;
        },
        &seen);
    f();
    sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
    return seen;
}

// Prepares, steps to the end and finalizes `sql` on the C API with ?1..?n bound to `params`,
// reading every column of every row.
inline void step_raw(sqlite3* db, std::string_view sql,
                     std::initializer_list<std::int64_t> params = {}) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    int i = 0;
    for (const auto p : params) sqlite3_bind_int64(st, ++i, p);
    const int cols = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int col = 0; col < cols; ++col) {
            if (sqlite3_column_type(st, col) == SQLITE_INTEGER)
                benchmark::DoNotOptimize(sqlite3_column_int64(st, col));
            else
                benchmark::DoNotOptimize(sqlite3_column_text(st, col));
        }
    }
    sqlite3_finalize(st);
}

// Runs the benchmark's loop over `call` (a call answering a result with `.error().message` on
// failure, which skips the benchmark) and answers the seconds per call.
template <class F>
double seconds_per_call(benchmark::State& state, F&& call) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto r = call();
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(state.iterations());
}

// The seconds one run of `f` takes, over `rounds` runs.
template <class F>
double seconds_per_round(int rounds, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

// The cases of a backup benchmark: "encrypted/0" in the clear, "encrypted/1" under the passphrase
// `frase(state)` answers.
inline void in_chiaro_e_cifrato(benchmark::internal::Benchmark* b) {
    b->ArgName("encrypted")->Arg(0)->Arg(1);
}
inline std::string_view frase(const benchmark::State& state) {
    return state.range(0) ? "frase del bench" : "";
}

// A cardio workout document of the athlete `vault`, numbered `i`.
inline nlohmann::json workout_doc(int i, const std::string& vault) {
    using nlohmann::json;
    return {{"key", fmt::format("{}::cardio::{:08}", vault, i)},
            {"vaultId", vault},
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

}  // namespace bench
