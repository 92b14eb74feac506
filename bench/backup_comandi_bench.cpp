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
// core holds, without the pages of files SQLite maps), the file's size ("file_mb"), and the longest
// time the reading's progress stood still ("read_still_s": what the page's bar shows).
//
//   cmake --build build --target b_backup_comandi_bench
//   build/bench/b_backup_comandi_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Export from `da` (measured) and hand the file to `a` as the page sends it: the deposit's name in
// `a`, or "" when it failed.
std::string trasferisci(benchmark::State& state, Caller& da, Caller& a, const std::string& f) {
    Answer scritto = misura(state, da, "backup_esporta",
                            Json{{"appVersion", "bench"},
                                 {"exportedAt", "2025-03-01T10:00:00.000Z"},
                                 {"manifest", R"({"counts":{},"athleteCount":0})"},
                                 {"stores", {{"negozi", NEGOZI}, {"dati", {{"meta", "[]"}}}}},
                                 {"frase", f}},
                            "export");
    if (!scritto.ok) return {};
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
                return {};
            }
            nome = *r;
        }
    }
    da.call("backup_chiudi", Json{{"file", scritto.value["file"]}});
    return nome;
}

// The longest time the page's progress stands still (the same share told, or nothing told) while
// a command of `a` runs, from its events.
class Fermo {
  public:
    explicit Fermo(Caller& a) {
        a.app().on_emit = [this](std::string_view e, const Json& p) {
            if (e != commands::EVENTO_AVANZAMENTO) return;
            std::lock_guard l(m_);
            const double quota = p.value("fatto", 0.0) / std::max(1.0, p.value("totale", 1.0));
            if (quota == quota_) return;
            guarda(std::chrono::steady_clock::now());
            quota_ = quota;
        };
    }
    void inizia() {
        std::lock_guard l(m_);
        ultimo_ = std::chrono::steady_clock::now();
        lungo_ = 0;
        quota_ = -1;
    }
    double secondi() {
        std::lock_guard l(m_);
        guarda(std::chrono::steady_clock::now());
        return lungo_;
    }

  private:
    void guarda(std::chrono::steady_clock::time_point ora) {
        lungo_ = std::max(lungo_, std::chrono::duration<double>(ora - ultimo_).count());
        ultimo_ = ora;
    }
    std::mutex m_;
    std::chrono::steady_clock::time_point ultimo_;
    double lungo_ = 0, quota_ = -1;
};

// Export from `da`, then read and restore in `a`, each command measured; "read_still_s": the
// longest time the reading's progress stood still.
void giro(benchmark::State& state, Caller& da, Caller& a, std::string_view frase) {
    const std::string f = util::base64_encode(frase);
    Fermo fermo(a);
    const std::string nome = trasferisci(state, da, a, f);
    if (nome.empty()) return;
    fermo.inizia();
    const bool letto =
        misura(state, a, "backup_leggi", Json{{"file", nome}, {"frase", f}}, "read").ok;
    state.counters["read_still_s"] = fermo.secondi();
    if (!letto) return;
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

// The local wall-clock time as the desk writes it.
std::string adesso() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// The write-ahead log after a restore of the big gym (or of QV_BENCH_SOCI members) while a read
// that began before the restore holds its snapshot until QV_BENCH_LETTURA_S seconds (20 by
// default) after the restore answered, and the desk registers a check-in every QV_BENCH_PASSO_MS
// milliseconds (50 by default) from the restore's start, each of another member: "wal_end_mb" the
// log when the restore answered, "wal_peak_mb" its largest size after, "cut_s" the seconds from the
// restore's answer until the log is under 4 MiB, "wal_60s_mb" the log a minute after the answer,
// "checkins" the check-ins registered; of the check-ins sent while the restore ran, "refused_mark"
// those refused "db/restore-running" (the only refusal expected then) and "refused_other" any other
// refusal; of those sent after its answer, "refused_after" those refused, "max_ms_after" the
// slowest (its time from the answer "max_at_s"), "over_500ms" those slower than 500 ms.
void BM_LogAfterRestore(benchmark::State& state) {
    const int soci = env("QV_BENCH_SOCI", 0);
    const auto lettura = std::chrono::seconds(env("QV_BENCH_LETTURA_S", 20));
    const auto passo = std::chrono::milliseconds(env("QV_BENCH_PASSO_MS", 50));
    using Orologio = std::chrono::steady_clock;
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
        const std::string nome = trasferisci(state, da, a, "");
        if (nome.empty()) return;
        if (a.call("backup_leggi", Json{{"file", nome}, {"frase", ""}}).value["esito"] != "letto") {
            state.SkipWithError("not read");
            return;
        }
        const auto wal = std::filesystem::path((dir.a / "bravon.db").string() + "-wal");
        auto mb = [&] {
            std::error_code ec;
            const auto n = std::filesystem::file_size(wal, ec);
            return ec ? 0.0 : static_cast<double>(n) / 1048576.0;
        };
        // The read of before, holding its snapshot.
        auto tenuta = a.db().leggi();
        if (!tenuta || !tenuta->store().conn().exec("BEGIN") ||
            !tenuta->store().conn().scalar("SELECT count(*) FROM crm_visits", {})) {
            state.SkipWithError("no read");
            return;
        }
        // Each check-in: when it was sent, how long it took, its refusal's code ("" when done).
        struct Passaggio {
            Orologio::time_point inviato;
            double ms;
            std::string rifiuto;
        };
        std::mutex m;
        std::vector<Passaggio> passaggi;
        std::atomic<bool> basta = false;
        const int membri = soci > 0 ? soci : 10'000;
        std::thread desk([&] {
            const auto inizio = Orologio::now();
            for (int k = 0; !basta; ++k) {
                std::this_thread::sleep_until(inizio + k * passo);
                const auto t0 = Orologio::now();
                Answer r = a.call("crm", Json{{"cmd", "crm_visit_register"},
                                              {"args",
                                               {{"memberId", 1 + (k * 7919) % membri},
                                                {"source", "reception"},
                                                {"at", adesso()}}}});
                const double ms =
                    std::chrono::duration<double, std::milli>(Orologio::now() - t0).count();
                std::lock_guard l(m);
                passaggi.push_back({t0, ms, r.ok ? "" : r.value.value("code", "?")});
            }
        });
        Answer fatto = a.call("backup_ripristina", Json{{"file", nome}, {"frase", ""}});
        const auto fine = Orologio::now();
        if (!fatto.ok) state.SkipWithError(("backup_ripristina: " + rifiuto(fatto)).c_str());
        state.counters["wal_end_mb"] = mb();
        double picco = 0, taglio = -1;
        for (auto ora = fine; ora - fine < std::chrono::seconds(60); ora = Orologio::now()) {
            if (tenuta && ora - fine >= lettura) {
                (void)tenuta->store().conn().exec("ROLLBACK");
                tenuta = std::unexpected(commands::CmdError{});
            }
            const double adesso_mb = mb();
            picco = std::max(picco, adesso_mb);
            if (taglio < 0 && adesso_mb < 4)
                taglio = std::chrono::duration<double>(ora - fine).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        state.counters["wal_peak_mb"] = picco;
        state.counters["cut_s"] = taglio;
        state.counters["wal_60s_mb"] = mb();
        basta = true;
        desk.join();
        int registrati = 0, segno = 0, altri = 0, dopo = 0, lenti = 0;
        double massimo = 0, quando = 0;
        for (const Passaggio& p : passaggi) {
            registrati += p.rifiuto.empty();
            if (p.inviato < fine) {
                segno += p.rifiuto == "db/restore-running";
                altri += !p.rifiuto.empty() && p.rifiuto != "db/restore-running";
                continue;
            }
            dopo += !p.rifiuto.empty();
            lenti += p.ms > 500;
            if (p.ms > massimo) {
                massimo = p.ms;
                quando = std::chrono::duration<double>(p.inviato - fine).count();
            }
        }
        state.counters["checkins"] = registrati;
        state.counters["refused_mark"] = segno;
        state.counters["refused_other"] = altri;
        state.counters["refused_after"] = dopo;
        state.counters["max_ms_after"] = massimo;
        state.counters["max_at_s"] = quando;
        state.counters["over_500ms"] = lenti;
        a.call("backup_chiudi", Json{{"file", nome}});
    }
}
BENCHMARK(BM_LogAfterRestore)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
