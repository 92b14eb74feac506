// A gym export (and a list of documents) too large for the memory the process may take: run in a
// child under an address-space limit (what `prlimit --as` sets), the command answers "memoria
// esaurita" wherever memory runs out (SQLite's page cache, the export's text, the answer's text
// written from it), and the process answers the next call. The limit is a parameter; the rows are
// sized from it.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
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
    bool finito = false;  // the child ended by itself, with status 0
};

// Writes `n` rows into the database at `db` with one statement whose rows come from `righe`, a
// SELECT over `n(i)`, i from 1 to n.
::testing::AssertionResult riempi(const std::filesystem::path& db, std::string_view tabella,
                                  std::size_t n, std::string_view righe) {
    Caller c(commands::apri_db(false, db), postazioni::Locale{});
    auto fatto = commands::with_store(
        c.db(), [&](store::Store& s) -> std::expected<void, commands::CmdError> {
            auto r = s.conn().exec(fmt::format(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                "INSERT INTO {} {}",
                n, tabella, righe));
            if (!r) return std::unexpected(commands::CmdError{"db", r.error().message()});
            return {};
        });
    if (!fatto) return ::testing::AssertionFailure() << fatto.error().message;
    return ::testing::AssertionSuccess();
}

// In a child on the database at `db`: `pronta` answered (the workers and the database ready before
// the limit), then under an address-space limit of LIMITE above what the child uses, `misurata`'s
// answer written as the bridges write it, and `pronta` again. Answers what the child saw.
struct Chiamata {
    std::string cmd;
    Json args;
};
Esito sotto_limite(const std::filesystem::path& db, const Chiamata& pronta,
                   const Chiamata& misurata) {
    Esito e;
    int tubo[2];
    if (::pipe(tubo) != 0) return e;
    const pid_t pid = ::fork();
    if (pid < 0) return e;
    if (pid == 0) {
        ::close(tubo[0]);
        // Every large block in a mapping of its own, counted against the limit when it is
        // asked for (glibc would otherwise place some in space it already holds).
        ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        {
            Caller c(commands::apri_db(false, db), postazioni::Locale{});
            if (c.start(pronta.cmd, pronta.args).get().ok) {
                const rlim_t tetto = spazio_usato() + LIMITE;
                const rlimit r{tetto, tetto};
                ::setrlimit(RLIMIT_AS, &r);
                const std::string testo =
                    c.start(misurata.cmd, misurata.args).get().envelope_text();
                std::snprintf(e.prima, sizeof e.prima, "%s", testo.substr(0, 95).c_str());
                e.dopo = c.start(pronta.cmd, pronta.args).get().ok;
            }
        }
        (void)!::write(tubo[1], &e, sizeof e);
        ::_exit(0);
    }
    ::close(tubo[1]);
    if (::read(tubo[0], &e, sizeof e) != sizeof e) e = Esito{};
    ::close(tubo[0]);
    int stato = 0;
    ::waitpid(pid, &stato, 0);
    e.finito = WIFEXITED(stato) && WEXITSTATUS(stato) == 0;
    return e;
}

TEST(CrmExportMemoria, AnExportTooLargeForTheLimitAnswersAndTheProcessGoesOn) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "address-space limits under a sanitizer";
    struct Caso {
        const char* nome;
        std::size_t testo;  // bytes of the export's text, about
    };
    // Where memory runs out (SQLite's page cache or the export's text) may vary; the answer may
    // not. (An answer's text that does not fit: the test below.)
    const Caso casi[] = {
        {"settings rows", 2 * LIMITE},
    };
    for (const auto& k : casi) {
        qvtest::TempDir tmp;
        ASSERT_TRUE(
            riempi(tmp / "bravon.db", "crm_settings (key, value)", k.testo / RIGA,
                   fmt::format("SELECT printf('k%07d', i), substr(hex(zeroblob({})), 1, {}) "
                               "FROM n",
                               RIGA / 2, RIGA)))
            << k.nome;
        const Json impostazioni = Json::parse(R"({"cmd":"crm_settings_get","args":{}})");
        const Esito e = sotto_limite(tmp / "bravon.db", {"crm", impostazioni},
                                     {"crm", Json::parse(R"({"cmd":"crm_export","args":{}})")});
        EXPECT_TRUE(e.finito) << k.nome;
        const std::string prima(e.prima);
        EXPECT_TRUE(prima.starts_with(R"({"error":{"code":)") &&
                    prima.ends_with(R"(,"message":"memoria esaurita"}})"))
            << k.nome << ": " << prima;
        EXPECT_TRUE(e.dopo) << k.nome;
    }
}

// The same for a list of documents (`db_get_all`) too large for the limit: written as text, one
// document at a time, it answers "memoria esaurita" and the process answers the next call.
TEST(CrmExportMemoria, AListOfDocumentsTooLargeForTheLimitAnswersAndTheProcessGoesOn) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "address-space limits under a sanitizer";
    qvtest::TempDir tmp;
    ASSERT_TRUE(riempi(tmp / "bravon.db", "meta (key, doc)", 2 * LIMITE / RIGA,
                       fmt::format("SELECT printf('k%07d', i), json_object('key', printf('k%07d', "
                                   "i), 'value', substr(hex(zeroblob({})), 1, {})) FROM n",
                                   RIGA / 2, RIGA)));
    const Esito e = sotto_limite(tmp / "bravon.db", {"db_get_all", Json{{"store", "sections"}}},
                                 {"db_get_all", Json{{"store", "meta"}}});
    EXPECT_TRUE(e.finito);
    EXPECT_EQ(std::string(e.prima),
              R"({"error":{"code":"app/memoria","message":"memoria esaurita"}})");
    EXPECT_TRUE(e.dopo);
}

// A gym answer built as a tree (a member's visits, all of them asked for) at sizes where memory
// runs out in the rows, in the answer's tree or in its text, or not at all: the answer is either
// whole or "memoria esaurita", and the process answers the next call.
TEST(CrmExportMemoria, AGymListTooLargeForTheLimitAnswersAndTheProcessGoesOn) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "address-space limits under a sanitizer";
    for (const std::size_t visite : {LIMITE / 128, LIMITE / 600, LIMITE / 2000}) {
        qvtest::TempDir tmp;
        ASSERT_TRUE(riempi(tmp / "bravon.db", "members (first_name, last_name, created_at)", 1,
                           "SELECT 'Ada', 'Lovelace', '2026-01-01T00:00:00Z' FROM n"));
        ASSERT_TRUE(riempi(tmp / "bravon.db",
                           "crm_visits (member_id, at, direction, source, created_at)", visite,
                           "SELECT 1, printf('2026-01-01T00:00:%07dZ', i), 'in', 'reception', "
                           "'2026-01-01T00:00:00Z' FROM n"));
        const Esito e = sotto_limite(
            tmp / "bravon.db", {"crm", Json::parse(R"({"cmd":"crm_plan_list","args":{}})")},
            {"crm",
             Json{{"cmd", "crm_member_visits"}, {"args", {{"memberId", 1}, {"limit", visite}}}}});
        EXPECT_TRUE(e.finito) << visite;
        const std::string prima(e.prima);
        EXPECT_TRUE(prima.starts_with(R"({"ok":[{"id":)") ||
                    (prima.starts_with(R"({"error":{"code":)") &&
                     prima.ends_with(R"(,"message":"memoria esaurita"}})")))
            << visite << ": " << prima;
        EXPECT_TRUE(e.dopo) << visite;
    }
}

// An answer that carries its text and that the memory left cannot write: the rejection instead.
TEST(CrmExportMemoria, AnAnswerWhoseTextDoesNotFitIsARejection) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "address-space limits under a sanitizer";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        const Answer grande = Answer::resolve(
            util::json_testo::avvolgi<Json>(std::vector<std::uint8_t>(LIMITE, '1')));
        const rlim_t tetto = spazio_usato() + LIMITE / 2;
        const rlimit r{tetto, tetto};
        ::setrlimit(RLIMIT_AS, &r);
        const bool rifiutata = grande.envelope_text() ==
                               R"({"error":{"code":"app/memoria","message":"memoria esaurita"}})";
        const bool poi = Answer::resolve(Json{{"a", 1}}).envelope_text() == R"({"ok":{"a":1}})";
        ::_exit(rifiutata && poi ? 0 : 1);
    }
    int stato = 0;
    ::waitpid(pid, &stato, 0);
    EXPECT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0) << stato;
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
