// Installing a 64 MiB update package from a loopback server (download, BLAKE2b-512, signature
// check, write, fsync, rename) beside a bare libcurl download of the same bytes to a file with
// fsync, in the same run. The install's peak resident memory growth is reported as well: the
// package streams through, so it stays far below the package size.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "../tests/aggiornamenti/prova_minisign.hpp"
#include "../tests/aggiornamenti/server_prova.hpp"
#include "aggiornamenti/aggiornamenti.hpp"

namespace {

constexpr std::size_t kSize = 64u << 20;

struct Fixture {
    prova::Cartella dir;
    std::string package;
    std::string key;
    std::string signature;
    std::unique_ptr<prova::Server> server;

    Fixture() {
        package.resize(kSize);
        std::uint64_t x = 88172645463325252ull;
        for (std::size_t i = 0; i < kSize; i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(&package[i], &x, 8);
        }
        key = prova::chiave(dir.path(), "k");
        prova::scrivi(dir / "p", package);
        // The trusted comment names the release the signature is for, as the check requires.
        signature = util::base64_encode(prova::firma(
            dir.path(), "k", dir / "p", "-t 'versione:9.0.0\tpiattaforma:linux-b\tfile:p'"));
        server = std::make_unique<prova::Server>([this](const std::string& path) {
            if (path == "/base/1/latest.json")
                return prova::Risposta{
                    .corpo = fmt::format(
                        R"({{"versione":"9.0.0","pacchetti":{{"linux-b":{{"url":"{}","firma":"{}"}}}}}})",
                        server->url("/p"), signature)};
            return prova::Risposta{.pezzo = 1 << 20, .fuori = &package};
        });
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_Install64MiB(benchmark::State& state) {
    Fixture& f = fixture();
    aggiornamenti::Impostazioni imp;
    imp.chiave = f.key;
    imp.piattaforma = "linux-b";
    imp.base = f.server->url("/base");
    imp.destinazione = f.dir / "target";
    long before = peak_kib();
    for (auto _ : state) {
        state.PauseTiming();
        prova::scrivi(*imp.destinazione, "old");
        aggiornamenti::InAttesa attesa;
        auto found = aggiornamenti::controlla(attesa, imp);
        if (!found || !*found) {
            // A skipped run ends here: the timer must not be resumed after an error.
            state.SkipWithError(found ? "no update found" : found.error().message.c_str());
            break;
        }
        state.ResumeTiming();
        auto r = aggiornamenti::installa(attesa, nullptr, imp);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
    }
    state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_kib() - before);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

std::size_t write_fd(char* p, std::size_t, std::size_t n, void* fd) {
    return ::write(*static_cast<int*>(fd), p, n) == static_cast<ssize_t>(n) ? n : 0;
}

void BM_BareCurlDownload64MiB(benchmark::State& state) {
    Fixture& f = fixture();
    std::string url = f.server->url("/p");
    std::string out = (f.dir / "bare").string();
    for (auto _ : state) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_fd);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &fd);
        if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("download failed");
        curl_easy_cleanup(c);
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_Install64MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BareCurlDownload64MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
