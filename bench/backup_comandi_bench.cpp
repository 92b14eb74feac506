// The whole backup through the command table, as the page runs it: the file written
// (`backup_esporta`, the stores read by the core), sent to another computer's core, read with its
// restore prepared (`backup_leggi`) and restored (`backup_ripristina`), plain and under a
// passphrase, for
// - three athlete documents of QV_BENCH_DOC_MB MiB each (50 by default), and
// - the big gym of bench/big-gym.sql, or, with QV_BENCH_SOCI, a gym of that many members shaped
//   like it (50 entries, a month and a certificate each, every third on entry cards; the big gym's
//   athletes and sessions).
// Each command is timed once. Counters: the process's peak resident size above its size before the
// command ("peak_mb"), the largest anonymous part of it sampled every 10 ms ("anon_mb": what the
// core holds, without the pages of files SQLite maps), the file's size ("file_mb").
//
//   cmake --build build --target b_backup_comandi_bench
//   build/bench/b_backup_comandi_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench_gym.hpp"
#include "commands/backup.hpp"
#include "commands/fixture.hpp"
#include "util/crypto.hpp"
#include "util/memoria.hpp"

namespace {

using qvtest::Answer;
using qvtest::Caller;
using qvtest::Json;

int env(const char* nome, int altrimenti) {
    const char* v = std::getenv(nome);
    return v ? std::max(1, std::atoi(v)) : altrimenti;
}

// The largest anonymous size while it lives, sampled every 10 ms.
class Campione {
  public:
    Campione()
        : picco_(util::memoria::anonima()), filo_([this] {
              while (!fine_.load()) {
                  picco_ = std::max(picco_.load(), util::memoria::anonima());
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~Campione() { ferma(); }
    std::size_t ferma() {
        fine_ = true;
        if (filo_.joinable()) filo_.join();
        return picco_;
    }

  private:
    std::atomic<bool> fine_ = false;
    std::atomic<std::size_t> picco_;
    std::thread filo_;
};

std::string rifiuto(const Answer& a) {
    return a.ok ? std::string() : a.value.dump();
}

// Runs one command, timing it and reading its memory into counters named after `nome`.
Answer misura(benchmark::State& state, Caller& c, const std::string& nome, const Json& args,
              const std::string& etichetta) {
    util::memoria::restituisci();
    const std::size_t prima = util::memoria::residente();
    const std::size_t anon_prima = util::memoria::anonima();
    util::memoria::azzera_picco();
    Campione campione;
    const auto t0 = std::chrono::steady_clock::now();
    Answer a = c.call(nome, args);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::size_t anon = campione.ferma();
    state.counters[etichetta + "_s"] = s;
    state.counters[etichetta + "_peak_mb"] =
        static_cast<double>(util::memoria::picco() - prima) / 1048576.0;
    state.counters[etichetta + "_anon_mb"] =
        static_cast<double>(anon > anon_prima ? anon - anon_prima : 0) / 1048576.0;
    if (!a.ok) state.SkipWithError((nome + ": " + rifiuto(a)).c_str());
    return a;
}

const Json NEGOZI = Json::array(
    {"athletes", "entries", "sections", "analyses", "imports", "meta", "setLogs", "exerciseMap"});

// Export from `da`, then read and restore in `a`, each command measured.
void giro(benchmark::State& state, Caller& da, Caller& a, std::string_view frase) {
    const std::string f = util::base64_encode(frase);
    Answer scritto = misura(state, da, "backup_esporta",
                            Json{{"appVersion", "bench"},
                                 {"exportedAt", "2025-03-01T10:00:00.000Z"},
                                 {"manifest", R"({"counts":{},"athleteCount":0})"},
                                 {"stores", {{"negozi", NEGOZI}, {"dati", {{"meta", "[]"}}}}},
                                 {"frase", f}},
                            "export");
    if (!scritto.ok) return;
    state.counters["file_mb"] =
        static_cast<double>(scritto.value["byte"].get<std::size_t>()) / 1048576.0;
    // The file passes to the other core as the page sends it: its raw bytes, in pieces.
    auto aperto = commands::depositi(da.app()).leggi(scritto.value["file"].get<std::string>());
    std::string nome;
    {
        commands::FonteDeposito fonte(std::move(aperto->fd), aperto->dimensione);
        auto& dep = commands::depositi(a.app());
        for (;;) {
            auto pezzo = fonte.prossimi();
            if (!pezzo || pezzo->empty()) break;
            const std::string_view dati(reinterpret_cast<const char*>(pezzo->data()),
                                        pezzo->size());
            auto r = nome.empty()
                         ? commands::ricevi_pezzo(dep, commands::DEPOSITO_PATH,
                                                  std::to_string(fonte.dimensione()), dati)
                         : commands::ricevi_pezzo(dep, std::string(commands::DEPOSITO_PATH) + nome,
                                                  std::nullopt, dati);
            if (!r) {
                state.SkipWithError(r.error().errore.message.c_str());
                return;
            }
            nome = *r;
        }
    }
    da.call("backup_chiudi", Json{{"file", scritto.value["file"]}});
    if (!misura(state, a, "backup_leggi", Json{{"file", nome}, {"frase", f}}, "read").ok) return;
    misura(state, a, "backup_ripristina", Json{{"file", nome}, {"frase", f}}, "restore");
    a.call("backup_chiudi", Json{{"file", nome}});
}

struct Cartelle {
    qvtest::TempDir da, a;
};

// Three athlete documents of samples, each of about QV_BENCH_DOC_MB MiB as the page writes it.
void BM_ThreeLargeDocuments(benchmark::State& state) {
    const std::size_t byte = static_cast<std::size_t>(env("QV_BENCH_DOC_MB", 50)) << 20;
    const std::string_view frase = bench::frase(state);
    for (auto _ : state) {
        Cartelle dir;
        Caller da(commands::apri_db(false, dir.da / "bravon.db"), postazioni::Locale{});
        Caller a(commands::apri_db(false, dir.a / "bravon.db"), postazioni::Locale{});
        for (int d = 0; d < 3; ++d) {
            // Samples of a long session: time, heart rate, speed, position (numbers as the page
            // writes them).
            std::string campioni;
            for (std::size_t k = 0; campioni.size() < byte; ++k)
                campioni += fmt::format(R"({}{{"t":{},"hr":{},"v":{}.{},"lat":45.{},"lon":9.{}}})",
                                        k ? "," : "", k, 90 + k % 80, 2 + k % 5, 1 + k % 9,
                                        4000000 + k % 999983, 1000000 + k % 999979);
            const std::string doc = fmt::format(
                R"({{"key":"a1::cardio::s{}","vaultId":"a1","kind":"cardio","payload":{{"samples":[{}]}}}})",
                d, campioni);
            Answer messo = da.call("db_put", Json{{"store", "entries"}, {"doc", Json::parse(doc)}});
            if (!messo.ok) state.SkipWithError(rifiuto(messo).c_str());
        }
        giro(state, da, a, frase);
    }
}
BENCHMARK(BM_ThreeLargeDocuments)
    ->Apply(bench::in_chiaro_e_cifrato)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The big gym, or one of QV_BENCH_SOCI members shaped like it.
void BM_BigGym(benchmark::State& state) {
    const int soci = env("QV_BENCH_SOCI", 0);
    const std::string_view frase = bench::frase(state);
    for (auto _ : state) {
        Cartelle dir;
        {
            auto s = crm::open_database(dir.da / "bravon.db");
            if (!s) {
                state.SkipWithError(s.error().message().c_str());
                return;
            }
            bench::seed_big_gym(s->conn());
            if (soci > 0) bench::scale_big_gym(s->conn(), soci);
        }
        Caller da(commands::apri_db(false, dir.da / "bravon.db"), postazioni::Locale{});
        Caller a(commands::apri_db(false, dir.a / "bravon.db"), postazioni::Locale{});
        giro(state, da, a, frase);
    }
}
BENCHMARK(BM_BigGym)->Apply(bench::in_chiaro_e_cifrato)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
