// Hostile backup files read and restored by the core (crm::backup_file), each case in a child
// process of its own: the time it takes, the child's peak resident growth (VmHWM over the resident
// size at its start) and whether it answered as this version should. The baseline of each case in
// the same run is what any reader pays: the zcat program inflating the same file into /dev/null
// and, for an encrypted file, one key derivation at its rounds ("base_ms"); "x_zcat" is the case's
// time over it. "inflate_ms": zlib inflating the file in this process, for comparison.
//
//   cmake --build build --target b_backup_ostili_bench
//   build/bench/b_backup_ostili_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_gym.hpp"
#include "crm/backup_file.hpp"
#include "picco.hpp"
#include "util/cifra.hpp"
#include "util/crypto.hpp"
#include "util/gzip.hpp"
#include "util/memoria.hpp"

namespace {

using Orologio = std::chrono::steady_clock;
using crm::backup_file::Lettura;
constexpr double MiB = 1024.0 * 1024.0;

double ms_da(Orologio::time_point t0) {
    return std::chrono::duration<double, std::milli>(Orologio::now() - t0).count();
}

// Inflating the file into nothing, in ms (the best of three): in this process with zlib, and with
// the zcat program on the file, as the figures of the hostile shapes were first taken.
double inflate_ms(const std::string& file) {
    double meglio = 1e18;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Orologio::now();
        util::gzip::Gonfiatore g(std::size_t{1} << 32);
        g.dai(util::as_bytes(file));
        std::size_t n = 0;
        for (;;) {
            auto out = g.prendi();
            if (!out || out->empty()) break;
            n += out->size();
        }
        benchmark::DoNotOptimize(n);
        meglio = std::min(meglio, ms_da(t0));
    }
    return meglio;
}

double zcat_ms(const std::string& file) {
    const auto percorso =
        std::filesystem::temp_directory_path() / fmt::format("qv-backup-ostili-{}.gz", ::getpid());
    {
        std::ofstream f(percorso, std::ios::binary);
        f.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    double meglio = 1e18;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Orologio::now();
        const int rc = std::system(fmt::format("zcat '{}' > /dev/null", percorso.string()).c_str());
        const double ms = ms_da(t0);
        if (rc != 0) throw std::runtime_error("zcat failed");
        meglio = std::min(meglio, ms);
    }
    std::filesystem::remove(percorso);
    return meglio;
}

double kdf_ms(std::uint32_t iterazioni) {
    const auto t0 = Orologio::now();
    auto k = util::cifra::pbkdf2_sha256(util::as_bytes(std::string_view("pw")),
                                        util::as_bytes(std::string_view("sale di sedici b")),
                                        iterazioni);
    benchmark::DoNotOptimize(k);
    return ms_da(t0);
}

// Runs `lavoro` (1 when it answered as this version should) twice: in this process for the time,
// and in a child for the memory (a forked child runs the same work up to twice as slowly, copying
// the pages it writes).
// "x_zcat": the case's time over zcat's plus `kdf` (a key derivation, for an encrypted file).
void misura(benchmark::State& state, const std::string& file, double kdf,
            const std::function<int()>& lavoro) {
    const double base_ms = zcat_ms(file) + kdf;
    state.counters["file_mib"] = static_cast<double>(file.size()) / MiB;
    state.counters["base_ms"] = base_ms;
    state.counters["inflate_ms"] = inflate_ms(file);
    for (auto _ : state) {
        util::memoria::restituisci();
        const auto t0 = Orologio::now();
        const int esito = lavoro();
        const double ms = ms_da(t0);
        util::memoria::restituisci();
        const auto p = qvtest::picco_di(lavoro);
        state.counters["atteso"] = p.esito == 1 && esito == 1 ? 1 : 0;
        state.counters["ms"] = ms;
        state.counters["x_zcat"] = ms / base_ms;
        state.counters["picco_mib"] = static_cast<double>(p.crescita) / MiB;
    }
}

std::string sha(std::string_view s) {
    return util::hex_lower(util::sha256(s));
}

// A plain envelope around `payload`, with `prima` (members) before the payload.
std::string busta(std::string_view payload, std::string_view prima = "") {
    return fmt::format(
        R"({{"format":"quorvi.dashboardBackup","schemaVersion":2,{}"encrypted":false,"payload":{},"checksum":"sha256:{}"}})",
        prima, payload, sha(payload));
}

std::string gz(const std::string& testo) {
    return util::gzip::comprimi(testo).value();
}

// An object of `n` names "a000000000"... with 0 as values, in order or shuffled.
std::string nomi(std::size_t n, bool in_ordine, std::string_view dopo = "") {
    std::vector<std::size_t> ordine(n);
    std::iota(ordine.begin(), ordine.end(), 0);
    if (!in_ordine) std::shuffle(ordine.begin(), ordine.end(), std::mt19937_64(7));
    std::string out = "{";
    out.reserve(n * 13 + 2);
    for (std::size_t i : ordine)
        out += fmt::format(R"({}"a{:09}":0)", out.size() > 1 ? "," : "", i);
    out += dopo;
    out += "}";
    return out;
}

bench::ScratchGym& db() {
    static bench::ScratchGym g("backup-ostili");
    return g;
}

int letto_come(const Lettura& l, Lettura::Esito esito, std::string_view codice = "") {
    return l.esito == esito && l.codice == codice ? 1 : 0;
}

// 5 million names in one member of the envelope the page does not know.
void BM_NomiNellaBusta(benchmark::State& state) {
    const bool in_ordine = state.range(1) != 0;
    const std::string P = R"({"manifest":{},"stores":{},"crm":null})";
    const std::string file =
        gz(busta(P, R"("x":)" + nomi(static_cast<std::size_t>(state.range(0)), in_ordine) + ","));
    misura(state, file, 0, [&] {
        const Lettura l = crm::backup_file::leggi(util::as_bytes(file), {});
        // Read in order or not: the page does not look at that member.
        return letto_come(l, Lettura::Esito::letto);
    });
}
BENCHMARK(BM_NomiNellaBusta)
    ->ArgNames({"nomi", "in_ordine"})
    ->Args({5'000'000, 1})
    ->Args({5'000'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Stores of 5 million names out of order: not as this program writes them, left to the page at
// once.
void BM_NomiNegliStores(benchmark::State& state) {
    const std::string file =
        gz(busta(R"({"manifest":{},"stores":)" +
                 nomi(static_cast<std::size_t>(state.range(0)), false) + R"(,"crm":null})"));
    misura(state, file, 0, [&] {
        return letto_come(crm::backup_file::leggi(util::as_bytes(file), {}),
                          Lettura::Esito::altrove);
    });
}
BENCHMARK(BM_NomiNegliStores)
    ->ArgName("nomi")
    ->Arg(5'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One plans row of 7.5 million names besides its columns, restored.
void BM_RigaDiNomi(benchmark::State& state) {
    const std::string riga = nomi(
        static_cast<std::size_t>(state.range(0)), true,
        R"(,"active":1,"duration_n":1,"duration_unit":"month","id":1,"name":"X","price_cents":1,"rules":"{}")");
    const std::string P =
        R"({"manifest":{},"stores":{},"crm":{"tables":{"plans":[)" + riga + R"(]},"version":4}})";
    const std::string file = gz(busta(P));
    misura(state, file, 0, [&] {
        const auto r = crm::backup_file::ripristina(db().conn(), util::as_bytes(file), {});
        return r.lettura.esito == Lettura::Esito::letto && r.importazione && *r.importazione ? 1
                                                                                             : 0;
    });
}
BENCHMARK(BM_RigaDiNomi)
    ->ArgName("nomi")
    ->Arg(7'500'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// An encrypted envelope whose payload member comes `n` times, at the writer's own rounds.
void BM_PayloadRipetuti(benchmark::State& state) {
    constexpr std::uint32_t ITER = crm::backup_file::ITERAZIONI;
    const std::string sale = "sale di sedici b", iv = "iv di 12 byt";
    const std::string parametri = fmt::format(
        R"("encrypted":true,"crypto":{{"algorithm":"AES-GCM","kdf":"PBKDF2-SHA256","iterations":{},"salt":"{}","iv":"{}"}})",
        ITER, util::base64_encode(sale), util::base64_encode(iv));
    std::string testo = R"({"format":"quorvi.dashboardBackup","schemaVersion":2,)" + parametri;
    for (std::int64_t i = 0; i < state.range(0); ++i)
        testo += R"(,"payload":"AAAAAAAAAAAAAAAAAAAAAA==")";
    testo += "}";
    const std::string file = gz(testo);
    misura(state, file, kdf_ms(ITER), [&] {
        const Lettura l =
            crm::backup_file::leggi(util::as_bytes(file), util::as_bytes(std::string_view("pw")));
        return letto_come(l, Lettura::Esito::errore, "vault/malformed");
    });
}
BENCHMARK(BM_PayloadRipetuti)->ArgName("n")->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(1);

// Members whose first names are `mib` MiB each, restored.
void BM_NomiLunghi(benchmark::State& state) {
    const std::string nome(static_cast<std::size_t>(state.range(1)) << 20, 'a');
    std::string soci;
    for (std::int64_t i = 1; i <= state.range(0); ++i)
        soci += fmt::format(
            R"({}{{"created_at":"2025-01-01T00:00:00Z","first_name":"{}","id":{},"last_name":"B","notes":""}})",
            i > 1 ? "," : "", nome, i);
    const std::string file = gz(busta(R"({"manifest":{},"stores":{},"crm":{"tables":{"members":[)" +
                                      soci + R"(]},"version":4}})"));
    misura(state, file, 0, [&] {
        const auto r = crm::backup_file::ripristina(db().conn(), util::as_bytes(file), {});
        // Refused, naming the table and the row.
        return r.importazione && !*r.importazione &&
                       r.importazione->error().message.contains("members")
                   ? 1
                   : 0;
    });
}
BENCHMARK(BM_NomiLunghi)
    ->ArgNames({"soci", "mib"})
    ->Args({8, 50})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// `righe` settings rows of keys the program does not know: skipped, and the document refused past
// the bound on settings rows.
void BM_Impostazioni(benchmark::State& state) {
    std::string righe;
    righe.reserve(static_cast<std::size_t>(state.range(0)) * 32);
    for (std::int64_t i = 0; i < state.range(0); ++i)
        righe += fmt::format(R"({}{{"key":"k{:09}","value":"1"}})", i ? "," : "", i);
    const std::string file =
        gz(busta(R"({"manifest":{},"stores":{},"crm":{"tables":{"crm_settings":[)" + righe +
                 R"(]},"version":4}})"));
    misura(state, file, 0, [&] {
        const auto r = crm::backup_file::ripristina(db().conn(), util::as_bytes(file), {});
        return r.importazione && !*r.importazione ? 1 : 0;
    });
}
BENCHMARK(BM_Impostazioni)
    ->ArgName("righe")
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
