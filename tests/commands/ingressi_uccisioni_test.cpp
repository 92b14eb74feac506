// The entrance server killed at random moments: the test bridge (build/qv-ipc-bridge, the real
// start-up: database file, entrance server from the start-up thread, on 127.0.0.1) is started
// again and again on the same data folder while tablets send signed live check-ins and queued
// batches, and is killed with SIGKILL at seeded random moments (some rounds while it is still
// starting), a bounded number of rounds. Then the database file must be intact, every batch
// wholly stored or wholly absent (with its refusal count), an answered batch stored, every
// member's day alternate in and out, and resending every batch must end with one visit per
// client id. Skipped where the build has no bridge (the sanitizer build).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "crm/devices.hpp"
#include "crm/dispatch.hpp"
#include "crm/settings.hpp"
#include "fixture.hpp"
#include "ingressi_prova.hpp"

namespace {

using namespace qvtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t SEME = 20260105;
constexpr int GIRI = 10;
constexpr int TABLET = 4;
constexpr int SOCI = 40;
constexpr int RICHIESTE_PER_GIRO = 150;  // per tablet: bounds every round

fs::path ponte() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path().parent_path() / "qv-ipc-bridge";
}

// One bridge process on the test's folders; killed (SIGKILL) or ended (SIGTERM) by the test.
class Ponte {
  public:
    Ponte(const fs::path& exe, const fs::path& casa) {
        const std::string home = (casa / "home").string(), data = (casa / "data").string(),
                          config = (casa / "config").string(), cache = (casa / "cache").string(),
                          log = (casa / "ponte.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            ::setenv("QV_AGGIORNAMENTI_BASE", "http://127.0.0.1:9/", 1);
            const int nulla = ::open("/dev/null", O_WRONLY);
            const int diario = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(nulla, 1);
            ::dup2(diario, 2);
            ::execl(exe.c_str(), "qv-ipc-bridge", "--port", "0", "--ingressi-loopback",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Ponte() { uccidi(); }
    void uccidi() { fine(SIGKILL); }
    // SIGTERM, then SIGKILL after 10 s; true when the process ended by itself with status 0.
    bool termina() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 1000; ++i) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) && WEXITSTATUS(st) == 0;
            }
            std::this_thread::sleep_for(10ms);
        }
        fine(SIGKILL);
        return false;
    }

  private:
    void fine(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

bool in_ascolto(std::uint16_t porta, std::chrono::milliseconds massimo) {
    const auto fine = std::chrono::steady_clock::now() + massimo;
    while (std::chrono::steady_clock::now() < fine) {
        const int fd = connetti("127.0.0.1", porta);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

struct Lotto {
    int tablet = 0;
    std::string corpo_voci;           // the "items" array as JSON text
    std::vector<std::string> validi;  // client ids of the items that name a member
    int sconosciuti = 0;              // items whose code matches no member
    bool confermato = false;          // answered 200 before any kill
};

struct Tablet {
    std::int64_t id = 0;
    std::string token, segreto;
    std::uint64_t seq = 0;
    int fonte = 0;
};

class Uccisioni : public ::testing::Test {
  protected:
    void SetUp() override {
        exe = ponte();
        if (!fs::exists(exe)) GTEST_SKIP() << "no qv-ipc-bridge beside the tests: " << exe;
        for (const char* d : {"home", "data", "config", "cache"}) fs::create_directories(casa / d);
        fs::create_directories(casa / "data" / "quorvi-bravon");
        db_file = casa / "data" / "quorvi-bravon" / "bravon.db";
        // Settings, members with their codes and paired tablets, written as the application
        // would before the first start.
        auto db = commands::apri_db(false, db_file);
        ASSERT_TRUE(commands::with_store(
            db, [&](store::Store& s) -> std::expected<void, commands::CmdError> {
                const auto& c = s.conn();
                EXPECT_TRUE(
                    crm::settings::write_setting(c, crm::settings::CHECKIN_TABLET_ENABLED, "1"));
                EXPECT_TRUE(crm::settings::write_setting(c, crm::settings::CHECKIN_PORT,
                                                         std::to_string(porta)));
                for (int i = 0; i < SOCI; ++i) {
                    auto m = crm::dispatch::dispatch(
                        c, "crm_member_create",
                        crm::dispatch::Json{
                            {"input",
                             {{"firstName", fmt::format("Socio{}", i)}, {"lastName", "Prova"}}}},
                        "2026-01-05T08:00:00Z");
                    EXPECT_TRUE(m);
                    if (!m) break;
                    auto k = crm::dispatch::dispatch(c, "crm_member_checkin_codes",
                                                     crm::dispatch::Json{{"memberId", (*m)["id"]}},
                                                     "2026-01-05T08:00:00Z");
                    EXPECT_TRUE(k);
                    if (k) codici.push_back("qvb1:" + (*k)["code"].get<std::string>());
                }
                for (int t = 0; t < TABLET; ++t) {
                    Tablet tb;
                    tb.token = fmt::format("{:064x}", 0xabc000 + t);
                    tb.segreto = fmt::format("{:064x}", 0x5e3000 + t);
                    auto d = crm::devices::pair(c, fmt::format("Tablet {}", t), tb.token,
                                                tb.segreto, "2026-01-05T08:00:00Z");
                    EXPECT_TRUE(d);
                    if (d) tb.id = d->id;
                    tablet.push_back(tb);
                }
                return {};
            }));
        ASSERT_EQ(codici.size(), static_cast<std::size_t>(SOCI));
        ASSERT_EQ(tablet.size(), static_cast<std::size_t>(TABLET));
    }

    // One signed request of tablet t over a new TLS connection, from an address of its own
    // (rotated, so that no address nears the per-address limit); the reply, stato 0 when none.
    RispostaHttp invia(Tablet& t, int indice, std::string_view percorso, const std::string& corpo,
                       const std::string& tempo) {
        const std::string src = fmt::format("127.0.{}.{}", 10 + indice, 2 + t.fonte++ % 200);
        Tls c({}, src.c_str(), porta);
        return c.scambia(firmata(percorso, corpo, t.token, t.segreto, ++t.seq, tempo));
    }

    // The tablet's work for one round until `basta` or the first request left unanswered:
    // batches (new ones, recorded) and live check-ins, chosen by its own seeded generator.
    void lavora(int indice, std::uint32_t seme, const std::atomic<bool>& basta,
                std::vector<Lotto>& miei) {
        std::mt19937 rng(seme);
        Tablet& t = tablet[indice];
        for (int n = 0; n < RICHIESTE_PER_GIRO && !basta.load(); ++n) {
            const std::string tempo = ora_locale();
            if (rng() % 3 == 0) {
                const auto& codice = codici[rng() % codici.size()];
                const auto r = invia(t, indice, "/api/visit", Json{{"code", codice}}.dump(), tempo);
                if (r.stato == 0) return;  // the server is gone: this tablet waits for the next
                continue;
            }
            Lotto l;
            l.tablet = indice;
            Json voci = Json::array();
            const int n_voci = 1 + static_cast<int>(rng() % 12);
            for (int v = 0; v < n_voci; ++v) {
                const int slot = fascia.fetch_add(1);
                const std::string id = fmt::format("t{}-v{}", indice, slot);
                // Every item has a time of its own, a minute apart from all others, an hour and
                // more in the past: no item repeats another one of the same member.
                const std::string quando = ora_locale(-std::chrono::seconds{3600 + 61 * slot});
                if (rng() % 6 == 0) {
                    voci.push_back({{"id", id}, {"code", "qvb1:nessuno"}, {"deviceAt", quando}});
                    ++l.sconosciuti;
                } else {
                    voci.push_back(
                        {{"id", id}, {"code", codici[slot % codici.size()]}, {"deviceAt", quando}});
                    l.validi.push_back(id);
                }
            }
            if (l.validi.empty()) continue;
            l.corpo_voci = voci.dump();
            const auto r = invia(
                t, indice, "/api/visits/batch",
                fmt::format(R"({{"deviceNow":"{}","items":{}}})", tempo, l.corpo_voci), tempo);
            l.confermato = r.stato == 200;
            if (r.stato != 0 && r.stato != 200) {
                ADD_FAILURE() << r.stato << " " << r.corpo;
            }
            miei.push_back(std::move(l));
            if (r.stato == 0) return;
        }
    }

    std::int64_t intero(const store::sql::Connection& c, const std::string& sql) {
        auto st = c.prepare(sql);
        if (!st || !st->step().value_or(false)) return -1;
        return st->get_int(0).value_or(-1);
    }

    // Integrity, batches whole or absent, alternating days; each tablet's refusal count is
    // `prima` plus the unknown items of its stored batches, which are returned.
    std::map<int, std::int64_t> verifica(const std::vector<Lotto>& lotti, bool tutti,
                                         std::map<int, std::int64_t> prima = {}) {
        std::map<int, std::int64_t> rifiuti_attesi;
        auto c = store::sql::Connection::open(db_file.string(), false);
        EXPECT_TRUE(c);
        if (!c) return rifiuti_attesi;
        auto ic = c->prepare("PRAGMA integrity_check");
        EXPECT_TRUE(ic && ic->step().value_or(false));
        if (!ic) return rifiuti_attesi;
        EXPECT_EQ(ic->get_text(0).value_or(""), "ok");

        std::size_t interi = 0;
        for (const auto& l : lotti) {
            std::string elenco;
            for (const auto& id : l.validi) elenco += (elenco.empty() ? "'" : ",'") + id + "'";
            const auto n = intero(
                *c, fmt::format("SELECT COUNT(*) FROM crm_visits WHERE client_id IN ({})", elenco));
            const auto attesi = static_cast<std::int64_t>(l.validi.size());
            EXPECT_TRUE(n == 0 || n == attesi) << "a batch half stored: " << n << " of " << attesi;
            if (l.confermato || tutti) {
                EXPECT_EQ(n, attesi) << "an answered batch was lost";
            }
            if (n == attesi) {
                rifiuti_attesi[l.tablet] += l.sconosciuti;
                ++interi;
            }
        }
        if (!tutti) {
            std::size_t confermati = 0;
            for (const auto& l : lotti) confermati += l.confermato;
            std::printf("[ uccisioni ] %zu batches sent, %zu answered, %zu stored\n", lotti.size(),
                        confermati, interi);
        }
        for (int t = 0; t < TABLET; ++t)
            EXPECT_EQ(intero(*c, fmt::format("SELECT rejected_count FROM crm_devices WHERE id = {}",
                                             tablet[t].id)),
                      prima[t] + rifiuti_attesi[t])
                << "tablet " << t;

        auto st = c->prepare(
            "SELECT member_id, substr(at, 1, 10), direction FROM crm_visits "
            "ORDER BY member_id, substr(at, 1, 10), at, id");
        EXPECT_TRUE(st);
        if (!st) return rifiuti_attesi;
        std::int64_t socio = -1;
        std::string giorno, atteso;
        while (st->step().value_or(false)) {
            const auto m = st->get_int(0).value_or(-1);
            const auto g = st->get_text(1).value_or("");
            if (m != socio || g != giorno) atteso = "in";
            socio = m;
            giorno = g;
            EXPECT_EQ(st->get_text(2).value_or(""), atteso) << "member " << m << " on " << g;
            atteso = atteso == "in" ? "out" : "in";
        }
        return rifiuti_attesi;
    }

    TempDir casa_;
    fs::path casa = casa_.path();
    fs::path exe, db_file;
    std::uint16_t porta = porta_libera();
    std::vector<std::string> codici;
    std::vector<Tablet> tablet;
    std::atomic<int> fascia{0};
};

TEST_F(Uccisioni, KilledAtRandomTheStoreStaysWhole) {
    std::mt19937 rng(SEME);
    std::vector<std::vector<Lotto>> per_tablet(TABLET);
    for (int giro = 0; giro < GIRI; ++giro) {
        Ponte p(exe, casa);
        if (giro % 4 == 3) {
            // Killed while starting: opening the database, starting the server.
            std::this_thread::sleep_for(std::chrono::milliseconds{rng() % 300});
            continue;
        }
        ASSERT_TRUE(in_ascolto(porta, 10s))
            << "round " << giro << ": the entrance server is not up";
        std::atomic<bool> basta{false};
        std::vector<std::thread> fili;
        for (int t = 0; t < TABLET; ++t)
            fili.emplace_back([&, t, seme = rng()] { lavora(t, seme, basta, per_tablet[t]); });
        std::this_thread::sleep_for(std::chrono::milliseconds{50 + rng() % 700});
        p.uccidi();
        basta = true;
        for (auto& f : fili) f.join();
    }
    std::vector<Lotto> lotti;
    for (auto& v : per_tablet)
        for (auto& l : v) lotti.push_back(l);
    ASSERT_FALSE(lotti.empty());
    const auto nei_giri = verifica(lotti, false);
    if (HasFailure()) return;

    // Every batch again, on a bridge left running: what was stored is a repetition, the rest
    // goes in now, and each counts its unknown items once more.
    {
        Ponte p(exe, casa);
        ASSERT_TRUE(in_ascolto(porta, 10s));
        std::vector<std::thread> fili;
        for (int t = 0; t < TABLET; ++t)
            fili.emplace_back([&, t] {
                for (const auto& l : per_tablet[t]) {
                    const std::string tempo = ora_locale();
                    const auto r = invia(
                        tablet[t], t, "/api/visits/batch",
                        fmt::format(R"({{"deviceNow":"{}","items":{}}})", tempo, l.corpo_voci),
                        tempo);
                    EXPECT_EQ(r.stato, 200) << r.corpo;
                }
            });
        for (auto& f : fili) f.join();
        EXPECT_TRUE(p.termina());
    }
    (void)verifica(lotti, true, nei_giri);
    auto c = store::sql::Connection::open(db_file.string(), false);
    ASSERT_TRUE(c);
    std::size_t validi = 0;
    for (const auto& l : lotti) validi += l.validi.size();
    EXPECT_EQ(intero(*c, "SELECT COUNT(*) FROM crm_visits WHERE client_id IS NOT NULL"),
              static_cast<std::int64_t>(validi));
}

}  // namespace
