// The whole backup of a big gym in the core: 10,000 members (QV_BENCH_SOCI for another number; a
// month and a certificate each, every third on entry cards), 50 entries each over a year, 30
// weekly classes with 9,716 bookings, and the stores' text of 5 athletes with 1,921 sessions.
//
// Beside the raw floor (every exported row stepped and every column read, nothing written) in the
// same run: the export document built whole and its import; what `crm_export` answers (the text
// in one buffer); the document written as text in pieces; the backup file written (plain and under
// a passphrase), read as the page's reader would, and restored (its gym part imported while it is
// read); as `backup_leggi` prepares its restore (`BM_Prepare`) and as `backup_ripristina` then
// replaces the rows while writes are refused (both with the longest time without a progress
// report). Counters: "x_raw" (time against the raw floor), "peak_mb" (the process's peak
// resident size during the benchmark above the resident size before it), "after_mb" (the resident
// size after it above the one before, once freed memory went back to the system) and "file_mb".
//
//   cmake --build build --target b_crm_backup_bench
//   build/bench/b_crm_backup_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench_gym.hpp"
#include "commands/backup.hpp"
#include "commands/table.hpp"
#include "crm/backup.hpp"
#include "crm/backup_file.hpp"
#include "util/crypto.hpp"
#include "util/json_testo.hpp"
#include "util/memoria.hpp"

namespace {

// The big gym's size, or QV_BENCH_SOCI members with as many entries for each (50,000: the big gym
// at five times its size).
const int MEMBERS = [] {
    const char* n = std::getenv("QV_BENCH_SOCI");
    return n ? std::max(1000, std::atoi(n)) : 10'000;
}();
const int VISITS = MEMBERS * 50;
constexpr int SERIES = 30;
constexpr int BOOKINGS = 9'716;
constexpr int ATHLETES = 5;
constexpr int SESSIONS = 1'921;

struct Gym : bench::ScratchGym {
    std::string stores;

    Gym() : ScratchGym("crm-backup-bench") {
        bench::must(conn().exec(fmt::format(R"(
BEGIN;
INSERT INTO plans (id, name, price_cents, duration_n, duration_unit) VALUES (1, 'Mensile', 4500, 1, 'month');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
INSERT INTO members (id, first_name, last_name, phone, notes, created_at)
  SELECT i, 'Socio', 'Bench' || i, '333' || i, '', '2025-01-01T00:00:00Z' FROM n;
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
  start_date, end_date, enrollment_fee_cents, created_at, entries_total)
  SELECT id, 1, 'Mensile', 4500, 1, 'month', '2025-02-20', '2025-03-19', 0, '2025-01-01T00:00:00Z',
         CASE WHEN id % 3 = 0 THEN 200 END FROM members;
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
  start_date, end_date, enrollment_fee_cents, created_at, entries_total)
  SELECT id, NULL, 'Carnet', 9000, 12, 'month', '2024-01-26', '2025-01-20', 0,
         '2025-01-01T00:00:00Z', 100 FROM members WHERE id % 3 = 0;
INSERT INTO medical_certificates (member_id, kind, expires_on, created_at)
  SELECT id, 'non_agonistico', date('2025-03-01', (id % 60 + 1) || ' days'), '2025-01-01T00:00:00Z'
  FROM members;
WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < {1} - 1)
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT 1 + (k * 7919) % {0}, date('2025-03-01', '-' || (k % 365) || ' days') || 'T' ||
         printf('%02d:%02d:00', 7 + k % 13, k % 60), 'in', 'reception', '2025-01-01T00:00:00Z' FROM n;
INSERT INTO crm_courses (id, name, default_capacity, default_duration_min, created_at)
  VALUES (1, 'Corso', 30, 60, '2025-01-01T00:00:00Z');
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {2})
INSERT INTO agenda_series (id, kind, title, notes, start_date, all_day, start_time, duration_min,
  freq, interval, created_at, course_id, capacity)
  SELECT i, 'lesson', 'Corso ' || i, '', date('2024-03-02', '+' || (i % 7) || ' days'), 0,
         printf('%02d:00', 7 + i % 12), 60, 'weekly', 1, '2025-01-01T00:00:00Z', 1, 30 FROM s;
WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < {3} - 1)
INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, created_at)
  SELECT 1 + k % {2}, date('2024-03-02', '+' || ((1 + k % {2}) % 7 + 7 * ((k / {2}) % 52)) || ' days'),
         1 + ((k / ({2} * 52)) * 1009 + (k % {2}) * 31 + (k / {2}) % 52) % {0}, 'booked',
         '2025-01-01T00:00:00Z' FROM n;
COMMIT;
)",
                                            MEMBERS, VISITS, SERIES, BOOKINGS)));
        // The stores as the page writes them: athletes, their settings and their sessions.
        std::string athletes, sections, entries;
        for (int a = 1; a <= ATHLETES; ++a) {
            athletes += fmt::format(
                R"({}{{"vaultId":"atleta-{}","displayName":"Atleta {}","createdAt":"2025-01-01T00:00:00Z"}})",
                a > 1 ? "," : "", a, a);
            sections += fmt::format(
                R"({}{{"key":"atleta-{}::settings","vaultId":"atleta-{}","name":"settings","value":{{"weightKg":7{},"hrMax":185,"zones":[120,140,155,170]}}}})",
                a > 1 ? "," : "", a, a, a);
        }
        for (int i = 0; i < SESSIONS; ++i) {
            const int a = i % ATHLETES + 1;
            const bool forza = i % 3 == 0;
            std::string payload;
            if (forza) {
                payload = R"({"exercises":[)";
                for (int e = 0; e < 5; ++e) {
                    payload +=
                        fmt::format(R"({}{{"name":"Esercizio {}","sets":[)", e ? "," : "", e);
                    for (int s = 0; s < 4; ++s)
                        payload += fmt::format(R"({}{{"reps":{},"kg":{},"rpe":7.5}})", s ? "," : "",
                                               8 + s, 40 + e * 5);
                    payload += "]}";
                }
                payload += "]}";
            } else {
                payload =
                    fmt::format(R"({{"distanceM":{},"durationS":{},"laps":[)", 8000 + i, 2400 + i);
                for (int k = 0; k < 8; ++k)
                    payload += fmt::format(R"({}{{"s":{},"hr":{},"m":1000}})", k ? "," : "",
                                           300 + k, 140 + k);
                payload += "]}";
            }
            const char* kind = forza ? "strength" : "cardio";
            entries += fmt::format(
                R"({}{{"key":"atleta-{}::{}::s{}","vaultId":"atleta-{}","kind":"{}","id":"s{}","startedAt":"2024-05-01T07:00:00.000Z","endedAt":"2024-05-01T08:00:00.000Z","updatedAt":"2024-05-01T08:00:00.000Z","payload":{}}})",
                i ? "," : "", a, kind, i, a, kind, i, payload);
        }
        stores = fmt::format(
            R"({{"athletes":[{}],"entries":[{}],"sections":[{}],"analyses":[],"imports":[],"meta":[],"setLogs":[],"exerciseMap":[]}})",
            athletes, entries, sections);
    }
};

Gym& gym() {
    static Gym g;
    return g;
}

const std::string MANIFEST =
    R"({"dbName":"qv-dashboard","dbVersion":2,"athleteCount":5,"counts":{},"exportedAt":"2025-03-01T10:00:00.000Z"})";

// The process's memory around a benchmark: peak and after, above the resident size before.
class Memoria {
  public:
    Memoria() : prima_(util::memoria::residente()) { util::memoria::azzera_picco(); }
    void conta(benchmark::State& state) {
        const double picco = static_cast<double>(util::memoria::picco());
        util::memoria::restituisci();
        const double dopo = static_cast<double>(util::memoria::residente());
        state.counters["peak_mb"] = (picco - static_cast<double>(prima_)) / 1048576.0;
        state.counters["after_mb"] = (dopo - static_cast<double>(prima_)) / 1048576.0;
    }

  private:
    std::size_t prima_;
};

// The raw floor: every exported row stepped, every column read.
double raw_seconds() {
    static const double s = [] {
        auto& conn = gym().conn();
        const auto t0 = std::chrono::steady_clock::now();
        for (int round = 0; round < 3; ++round) {
            bench::step_raw(conn.handle(),
                            "SELECT key, value FROM crm_settings WHERE key <> 'schema_version' "
                            "ORDER BY key");
            for (const auto& t : crm::backup::export_tables()) {
                std::string cols;
                for (auto c : t.columns) cols += (cols.empty() ? "" : ", ") + std::string(c);
                bench::step_raw(conn.handle(),
                                fmt::format("SELECT {} FROM {} ORDER BY id", cols, t.name));
            }
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 3;
    }();
    return s;
}

void x_raw(benchmark::State& state, double seconds_per_iteration) {
    state.counters["x_raw"] = seconds_per_iteration / raw_seconds();
}

template <class F>
double timed(benchmark::State& state, F&& f) {
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return total / static_cast<double>(state.iterations());
}

void BM_RawRows(benchmark::State& state) {
    gym();
    Memoria m;
    const double s = timed(state, [] {
        auto& conn = gym().conn();
        for (const auto& t : crm::backup::export_tables()) {
            std::string cols;
            for (auto c : t.columns) cols += (cols.empty() ? "" : ", ") + std::string(c);
            bench::step_raw(conn.handle(),
                            fmt::format("SELECT {} FROM {} ORDER BY id", cols, t.name));
        }
    });
    x_raw(state, s);
    m.conta(state);
}
BENCHMARK(BM_RawRows)->Unit(benchmark::kMillisecond)->Iterations(3);

// The document built whole (what `crm_export` answered before it answered the text).
void BM_ExportDocument(benchmark::State& state) {
    gym();
    Memoria m;
    const double s = timed(state, [&] {
        auto doc = crm::backup::crm_export(gym().conn());
        if (!doc) state.SkipWithError(doc.error().message.c_str());
        benchmark::DoNotOptimize(doc);
    });
    x_raw(state, s);
    m.conta(state);
}
BENCHMARK(BM_ExportDocument)->Unit(benchmark::kMillisecond)->Iterations(3);

// What `crm_export` answers: the text in one buffer sized by a first pass, and the answer's text
// the bridges carry.
void BM_ExportAnswer(benchmark::State& state) {
    gym();
    Memoria m;
    const double s = timed(state, [&] {
        auto testo = crm::backup::crm_export_testo(gym().conn());
        if (!testo) {
            state.SkipWithError(testo.error().message.c_str());
            return;
        }
        const auto risposta =
            commands::Answer::resolve(util::json_testo::avvolgi<commands::Json>(std::move(*testo)));
        benchmark::DoNotOptimize(risposta.envelope_text());
    });
    x_raw(state, s);
    m.conta(state);
}
BENCHMARK(BM_ExportAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportText(benchmark::State& state) {
    gym();
    Memoria m;
    std::size_t bytes = 0;
    const double s = timed(state, [&] {
        bytes = 0;
        auto r = crm::backup::scrivi_export(gym().conn(),
                                            [&](std::string_view v) { bytes += v.size(); });
        if (!r) state.SkipWithError(r.error().message.c_str());
    });
    x_raw(state, s);
    state.counters["text_mb"] = static_cast<double>(bytes) / 1048576.0;
    m.conta(state);
}
BENCHMARK(BM_ExportText)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string backup_file(std::string_view frase) {
    std::string file;
    auto r = crm::backup_file::scrivi(gym().conn(), {"bench", "2025-03-01T10:00:00.000Z"}, MANIFEST,
                                      gym().stores, util::as_bytes(frase),
                                      [&](std::string_view v) { file.append(v); });
    if (!r) throw std::runtime_error(r.error().message);
    return file;
}

void BM_WriteFile(benchmark::State& state) {
    gym();
    const std::string_view frase = bench::frase(state);
    Memoria m;
    std::size_t bytes = 0;
    const double s = timed(state, [&] {
        bytes = 0;
        // As `backup_esporta` writes it: every gym value asked what a restore would do with it.
        std::size_t rifiutati = 0;
        auto r = crm::backup_file::scrivi(
            gym().conn(), {"bench", "2025-03-01T10:00:00.000Z"}, MANIFEST, gym().stores,
            util::as_bytes(frase), [&](std::string_view v) { bytes += v.size(); },
            crm::backup_file::LIVELLO, {}, [&](const crm::CrmError&) { ++rifiutati; });
        if (!r) state.SkipWithError(r.error().message.c_str());
        if (rifiutati) state.SkipWithError("values a restore refuses");
    });
    x_raw(state, s);
    state.counters["file_mb"] = static_cast<double>(bytes) / 1048576.0;
    m.conta(state);
}
BENCHMARK(BM_WriteFile)
    ->Apply(bench::in_chiaro_e_cifrato)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Times `lavoro(file, frase)` on the backup file of the case, plain or under the passphrase,
// against the raw floor and with the memory it takes.
template <class Lavoro>
void sul_file(benchmark::State& state, Lavoro&& lavoro) {
    const std::string_view frase = bench::frase(state);
    const std::string file = backup_file(frase);
    util::memoria::restituisci();
    Memoria m;
    const double s = timed(state, [&] { lavoro(util::as_bytes(file), util::as_bytes(frase)); });
    x_raw(state, s);
    m.conta(state);
}

void BM_ReadFile(benchmark::State& state) {
    sul_file(state, [&](auto file, auto frase) {
        auto l = crm::backup_file::leggi(file, frase);
        if (l.esito != crm::backup_file::Lettura::Esito::letto)
            state.SkipWithError(("not read: " + l.codice).c_str());
    });
}
BENCHMARK(BM_ReadFile)
    ->Apply(bench::in_chiaro_e_cifrato)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_RestoreFile(benchmark::State& state) {
    sul_file(state, [&](auto file, auto frase) {
        auto r = crm::backup_file::ripristina(gym().conn(), file, frase);
        if (!r.importazione || !*r.importazione) state.SkipWithError("not restored");
    });
}
BENCHMARK(BM_RestoreFile)
    ->Apply(bench::in_chiaro_e_cifrato)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// What `backup_leggi` does: the file read and everything it holds imported, with every check of
// the restore, into a database of its own (the prepared restore). "longest_gap_ms": the longest
// time without a progress report while the file is read (the bytes passed; the check of the
// references after it reports on its own).
void BM_Prepare(benchmark::State& state) {
    const auto preparato = gym().dir / "preparato.db";
    double buco = 0;
    sul_file(state, [&](auto file, auto frase) {
        crm::backup_file::FonteMemoria fonte(file);
        auto ultimo = std::chrono::steady_clock::now();
        auto r = commands::prepara(
            preparato, fonte, frase, {.avanzamento = [&](std::size_t) {
                const auto ora = std::chrono::steady_clock::now();
                buco = std::max(buco, std::chrono::duration<double>(ora - ultimo).count());
                ultimo = ora;
            }});
        if (!r || !r->importazione || !*r->importazione) state.SkipWithError("not prepared");
    });
    state.counters["longest_gap_ms"] = buco * 1000;
}
BENCHMARK(BM_Prepare)
    ->Apply(bench::in_chiaro_e_cifrato)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// What `backup_ripristina` does once the question is answered, while every write is refused: the
// prepared rows copied into the program's database on a connection of its own, the free indexes
// made once at the end. "longest_gap_ms": the longest time without a progress report.
void BM_Replace(benchmark::State& state) {
    const std::string file = backup_file("");
    const auto preparato = gym().dir / "preparato.db";
    {
        crm::backup_file::FonteMemoria fonte(util::as_bytes(file));
        auto r = commands::prepara(preparato, fonte, {}, {});
        if (!r || !r->importazione || !*r->importazione) {
            state.SkipWithError("not prepared");
            return;
        }
    }
    util::memoria::restituisci();
    auto conn = commands::connessione_ripristino(gym().dir / "bravon.db");
    if (!conn) {
        state.SkipWithError(conn.error().message.c_str());
        return;
    }
    Memoria m;
    double buco = 0;
    const double s = timed(state, [&] {
        auto ultimo = std::chrono::steady_clock::now();
        auto r = commands::sostituisci(*conn, preparato, true, [&](commands::Lavoro) {
            const auto ora = std::chrono::steady_clock::now();
            buco = std::max(buco, std::chrono::duration<double>(ora - ultimo).count());
            ultimo = ora;
        });
        buco = std::max(
            buco, std::chrono::duration<double>(std::chrono::steady_clock::now() - ultimo).count());
        if (!r) state.SkipWithError(r.error().message.c_str());
    });
    x_raw(state, s);
    state.counters["longest_gap_ms"] = buco * 1000;
    m.conta(state);
}
BENCHMARK(BM_Replace)->Unit(benchmark::kMillisecond)->Iterations(3);

// What `crm_import` does with the document built whole.
void BM_ImportDocument(benchmark::State& state) {
    auto doc = crm::backup::crm_export(gym().conn());
    if (!doc) {
        state.SkipWithError(doc.error().message.c_str());
        return;
    }
    Memoria m;
    const double s = timed(state, [&] {
        auto r = crm::backup::crm_import(gym().conn(), *doc);
        if (!r) state.SkipWithError(r.error().message.c_str());
    });
    x_raw(state, s);
    m.conta(state);
}
BENCHMARK(BM_ImportDocument)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
