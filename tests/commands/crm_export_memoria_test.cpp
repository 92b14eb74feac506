// A gym export too large for the memory the process may take: run in a child under an
// address-space limit (what `prlimit --as` sets), the `crm` command answers "memoria esaurita",
// whether the export's text does not fit or the answer's text written from it does not, and the
// process answers the next call. The limit is a parameter; the rows are sized from it.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "commands/fixture.hpp"
#include "picco.hpp"

namespace {

using qvtest::Answer;
using qvtest::Caller;
using qvtest::Json;

constexpr std::size_t LIMITE = std::size_t{32} << 20;  // above the child's address space
constexpr std::size_t RIGA = 1024;                     // bytes of each settings value

std::size_t spazio_usato() {
    std::ifstream f("/proc/self/status");
    std::string riga;
    while (std::getline(f, riga))
        if (riga.starts_with("VmSize:")) return std::stoull(riga.substr(7)) * 1024;
    return 0;
}

struct Esito {
    char prima[96] = {};  // the start of the export's answer text
    bool dopo = false;    // the next call was answered
};

TEST(CrmExportMemoria, AnExportTooLargeForTheLimitAnswersAndTheProcessGoesOn) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "address-space limits under a sanitizer";
    struct Caso {
        const char* nome;
        std::size_t testo;  // bytes of the export's text, about
        std::string risposta;
    };
    const Caso casi[] = {
        {"the text does not fit", 2 * LIMITE,
         R"({"error":{"code":"crm/internal","message":"memoria esaurita"}})"},
        {"the text fits, the answer's text besides it does not", LIMITE * 3 / 4,
         R"({"error":{"code":"app/memoria","message":"memoria esaurita"}})"},
    };
    for (const auto& k : casi) {
        qvtest::TempDir tmp;
        {
            Caller c(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
            auto fatto = commands::with_store(
                c.db(), [&](store::Store& s) -> std::expected<void, commands::CmdError> {
                    auto r = s.conn().exec(fmt::format(
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        "WHERE i < {}) INSERT INTO crm_settings (key, value) "
                        "SELECT printf('k%07d', i), substr(hex(zeroblob({})), 1, {}) FROM n",
                        k.testo / RIGA, RIGA / 2, RIGA));
                    if (!r) return std::unexpected(commands::CmdError{"db", r.error().message()});
                    return {};
                });
            ASSERT_TRUE(fatto) << k.nome;
        }
        int tubo[2];
        ASSERT_EQ(::pipe(tubo), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(tubo[0]);
            Esito e;
            {
                Caller c(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
                const Json impostazioni = Json::parse(R"({"cmd":"crm_settings_get","args":{}})");
                // The workers and the database are ready before the limit.
                if (c.start("crm", impostazioni).get().ok) {
                    const rlim_t tetto = spazio_usato() + LIMITE;
                    const rlimit r{tetto, tetto};
                    ::setrlimit(RLIMIT_AS, &r);
                    // As the bridges write it: the answer's text.
                    const std::string testo =
                        c.start("crm", Json::parse(R"({"cmd":"crm_export","args":{}})"))
                            .get()
                            .envelope_text();
                    std::snprintf(e.prima, sizeof e.prima, "%s", testo.substr(0, 95).c_str());
                    e.dopo = c.start("crm", impostazioni).get().ok;
                }
            }
            (void)!::write(tubo[1], &e, sizeof e);
            ::_exit(0);
        }
        ::close(tubo[1]);
        Esito e;
        const bool letto = ::read(tubo[0], &e, sizeof e) == sizeof e;
        ::close(tubo[0]);
        int stato = 0;
        ::waitpid(pid, &stato, 0);
        EXPECT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0) << k.nome << ": " << stato;
        ASSERT_TRUE(letto) << k.nome;
        EXPECT_EQ(std::string(e.prima), k.risposta) << k.nome;
        EXPECT_TRUE(e.dopo) << k.nome;
    }
}

// Within the limit the same export answers its document.
TEST(CrmExportMemoria, AnExportThatFitsAnswersTheDocument) {
    qvtest::TempDir tmp;
    Caller c(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
    const Answer a = c.call("crm", Json::parse(R"({"cmd":"crm_export","args":{}})"));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value["version"], 4);
    EXPECT_TRUE(a.value["tables"]["members"].is_array());
    const Answer grezza = c.start("crm", Json::parse(R"({"cmd":"crm_export","args":{}})")).get();
    EXPECT_EQ(grezza.envelope_text(), R"({"ok":)" + a.value.dump() + "}");
}

}  // namespace
