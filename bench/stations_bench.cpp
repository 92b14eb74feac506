// The replay record's part of one forwarded write (crm::stations, in the order the main runs it:
// the lookup by device and by the other pairings of the same computer, which misses, the
// generation with the replay clock's anchor, the record and the purge), beside the bare
// statements of a record keyed and aged by device and wall clock alone (one lookup, the insert,
// the purge) on the same file in the same run. Each iteration runs in a transaction rolled back
// at its end, so the table keeps its size; the argument is the number of records already there
// (over the last day, from the computer's earlier pairing and its current one). Compare the two
// times for the ratio.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "bench_gym.hpp"
#include "crm/devices.hpp"
#include "crm/stations.hpp"

namespace {

using bench::must;
using store::sql::Value;

constexpr std::int64_t ORA = 1'780'000'000;
const util::Avvio AVVIO{"avvio-bench", 5000};

struct Fixture : bench::ScratchGym {
    std::int64_t id = 0;
    explicit Fixture(std::int64_t registri) : ScratchGym("stations-bench") {
        const auto& c = conn();
        const std::string mch(64, 'a');
        auto prima = crm::devices::pair_station(c, "Cassa", std::string(64, '1'),
                                                std::string(64, 'f'), mch, "1.0.3", "x");
        if (!prima) throw std::runtime_error(prima.error().message);
        must(c.run("UPDATE crm_devices SET revoked_at = 'x'"));
        auto d = crm::devices::pair_station(c, "Cassa", std::string(64, '2'), std::string(64, 'f'),
                                            mch, "1.0.3", "x");
        if (!d) throw std::runtime_error(d.error().message);
        id = d->id;
        must(c.exec("BEGIN"));
        // Made at the pairing, before the records came: its anchor is the wall clock.
        if (!crm::stations::generazione(c, id, AVVIO, ORA)) throw std::runtime_error("generazione");
        auto st =
            must(c.prepare("INSERT INTO crm_station_requests (device_id, request_id, response, at) "
                           "VALUES (?1, ?2, '{\"ok\":null}', ?3)"));
        for (std::int64_t i = 0; i < registri; ++i) {
            must(st.reset());
            const Value valori[] = {Value(i % 2 ? id : prima->id), Value(fmt::format("r-{}", i)),
                                    Value(ORA - 86'000 + i % 86'000)};
            must(st.bind_all(valori));
            must(st.run());
        }
        must(c.exec("COMMIT"));
    }
};

void BM_registro(benchmark::State& s) {
    Fixture f(s.range(0));
    const auto& c = f.conn();
    const nlohmann::json risposta = {{"ok", 7}};
    for (auto _ : s) {
        must(c.exec("BEGIN"));
        auto gia = crm::stations::eseguita(c, f.id, "nuova");
        auto g = crm::stations::generazione(c, f.id, AVVIO, ORA);
        if (!gia || *gia || !g) s.SkipWithError("registro");
        const std::int64_t at = crm::stations::istante(*g, AVVIO);
        if (!crm::stations::ricorda(c, f.id, "nuova", risposta, at) ||
            !crm::stations::pulisci(c, at - crm::stations::DURATA))
            s.SkipWithError("registro");
        must(c.exec("ROLLBACK"));
    }
}

void BM_registro_grezzo(benchmark::State& s) {
    Fixture f(s.range(0));
    const auto& c = f.conn();
    for (auto _ : s) {
        must(c.exec("BEGIN"));
        auto cerca = must(c.prepare(
            "SELECT response FROM crm_station_requests WHERE device_id = ?1 AND request_id = ?2"));
        const Value chiave[] = {Value(f.id), Value(std::string("nuova"))};
        must(cerca.bind_all(chiave));
        if (must(cerca.step())) s.SkipWithError("grezzo");
        must(
            c.run("INSERT INTO crm_station_requests (device_id, request_id, response, at) "
                  "VALUES (?1, 'nuova', '{\"ok\":7}', ?2)",
                  {Value(f.id), Value(ORA)}));
        must(c.run("DELETE FROM crm_station_requests WHERE at < ?1", {Value(ORA - 86'400)}));
        must(c.exec("ROLLBACK"));
    }
}

BENCHMARK(BM_registro)->Arg(0)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_registro_grezzo)->Arg(0)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
