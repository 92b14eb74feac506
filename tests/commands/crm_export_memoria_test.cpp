// A gym export (and a list of documents, and arguments) too large for the memory the process may
// take: run in a child under an address-space limit (what `prlimit --as` sets), the command answers
// "memoria esaurita" wherever memory runs out (SQLite's page cache, the export's text, the answer's
// text written from it, the arguments' tree and what the call does with it), and the process
// answers the next call. The limit is a parameter; the rows and arguments are sized from it.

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
#include "commands/pagina.hpp"
#include "picco.hpp"
#include "util/json_libera.hpp"

namespace {

using qvtest::Answer;
using qvtest::Caller;
using qvtest::Json;

constexpr std::size_t LIMITE = std::size_t{32} << 20;  // above the child's address space
constexpr std::size_t RIGA = 1024;                     // bytes of each settings value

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
// the limit), then under an address-space limit of LIMITE above what the child uses, the message
// `misurata` read as the bridges read it, its answer written as they write it, and `pronta` again.
// Answers what the child saw.
struct Chiamata {
    std::string cmd;
    Json args;
    std::string testo() const { return Json{{"cmd", cmd}, {"args", args}}.dump(); }
};
Esito sotto_limite(const std::filesystem::path& db, const Chiamata& pronta,
                   const std::string& misurata) {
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
                const rlim_t tetto = qvtest::spazio_usato() + LIMITE;
                const rlimit r{tetto, tetto};
                ::setrlimit(RLIMIT_AS, &r);
                auto letta = commands::pagina::leggi_invocazione(misurata);
                const std::string testo =
                    letta ? c.start(std::move(letta->cmd), std::move(letta->args))
                                .get()
                                .envelope_text()
                          : Answer::reject(std::move(letta.error())).envelope_text();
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
        const Esito e =
            sotto_limite(tmp / "bravon.db", {"crm", impostazioni},
                         Chiamata{"crm", Json::parse(R"({"cmd":"crm_export","args":{}})")}.testo());
        EXPECT_TRUE(e.finito) << k.nome;
        const std::string prima(e.prima);
        EXPECT_EQ(prima, R"({"error":{"code":"app/memoria","message":"memoria esaurita"}})")
            << k.nome;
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
                                 Chiamata{"db_get_all", Json{{"store", "meta"}}}.testo());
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
            Chiamata{"crm", Json{{"cmd", "crm_member_visits"},
                                 {"args", {{"memberId", 1}, {"limit", visite}}}}}
                .testo());
        EXPECT_TRUE(e.finito) << visite;
        const std::string prima(e.prima);
        EXPECT_TRUE(prima.starts_with(R"({"ok":[{"id":)") ||
                    prima == R"({"error":{"code":"app/memoria","message":"memoria esaurita"}})")
            << visite << ": " << prima;
        EXPECT_TRUE(e.dopo) << visite;
    }
}

// The message `modello` with an array of `n` single digits in place of "@": 2 bytes of text an
// item, 16 to 32 of tree (the array's block doubles as it is read).
std::string con_cifre(std::string_view modello, std::size_t n) {
    std::string cifre = "[";
    cifre.reserve(2 * n + 1);
    for (std::size_t i = 0; i < n; ++i) cifre += i ? ",7" : "7";
    cifre += ']';
    std::string out(modello);
    out.replace(out.find('@'), 1, cifre);
    return out;
}

// Arguments whose tree outgrows the memory left, or the call's work with them does, at sizes
// where memory runs out while the text is read, while the call runs, or not at all: the answer is
// whole, the call's own refusal of such arguments or "memoria esaurita", and the process answers
// the next call. (Before, the tree's destructor asked for a stack of its size while the failure
// unwound, and the process ended.)
TEST(CrmExportMemoria, ArgumentsTooLargeForTheLimitAnswerAndTheProcessGoesOn) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "address-space limits under a sanitizer";
    struct Caso {
        const char* modello;
        const char* rifiuto;  // the call's own code for digits where it wants rows ("": none)
    };
    const Caso casi[] = {
        {R"({"cmd":"crm","args":{"cmd":"crm_import","args":{"data":{"version":4,"tables":{"members":@}}}}})",
         "db/constraint"},
        {R"({"cmd":"crm","args":{"cmd":"crm_member_import","args":{"rows":@}}})",
         "crm/invalid-input"},
        {R"({"cmd":"db_put","args":{"store":"meta","doc":{"key":"k","v":@}}})", ""},
        {R"({"cmd":"db_tx","args":{"store":"meta","ops":[{"op":"put","doc":{"key":"k","v":@}}]}})",
         ""},
    };
    qvtest::TempDir tmp;
    for (const Caso& k : casi) {
        // The array's block alone: as large as the limit, half of it, a quarter.
        for (const std::size_t n : {LIMITE / 20, LIMITE / 40, LIMITE / 100}) {
            const Esito e =
                sotto_limite(tmp / "bravon.db", {"db_get_all", Json{{"store", "sections"}}},
                             con_cifre(k.modello, n));
            const std::string prima(e.prima);
            // "app/memoria", wherever memory ran out (the CRM answers the same code).
            const bool memoria =
                prima == R"({"error":{"code":"app/memoria","message":"memoria esaurita"}})";
            const bool propria =
                *k.rifiuto != '\0' &&
                prima.starts_with(std::string(R"({"error":{"code":")") + k.rifiuto + '"');
            EXPECT_TRUE(e.finito) << k.modello << " " << n;
            EXPECT_TRUE(prima.starts_with(R"({"ok":)") || memoria || propria)
                << k.modello << " " << n << ": " << prima;
            EXPECT_TRUE(e.dopo) << k.modello << " " << n;
        }
    }
}

// Freeing a large tree where nothing more can be allocated: nlohmann's destructor asks for a stack
// of the tree's top container and ends the process; util::json_libera::libera frees it in place.
TEST(CrmExportMemoria, ALargeTreeIsFreedWhereNothingMoreCanBeAllocated) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "address-space limits under a sanitizer";
    auto libera_sotto_limite = [](bool libera) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(STDERR_FILENO);  // the end of the process, when it ends, is expected
            ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
            // Items that are containers too, so that freeing walks more than one level.
            commands::Args albero = commands::Args::array();
            for (std::size_t i = 0; i < LIMITE / 64; ++i)
                albero.push_back(i % 2 ? commands::Args::array({i, "x"}) : commands::Args(i));
            albero.push_back(
                {{"a", commands::Args::array({1, 2, 3})}, {"b", std::string(64, 'b')}});
            const rlim_t tetto = qvtest::spazio_usato() + 64 * 1024;
            const rlimit r{tetto, tetto};
            ::setrlimit(RLIMIT_AS, &r);
            if (libera) util::json_libera::libera(albero);
            albero = nullptr;
            ::_exit(albero.is_null() ? 0 : 1);
        }
        int stato = 0;
        ::waitpid(pid, &stato, 0);
        return WIFEXITED(stato) && WEXITSTATUS(stato) == 0;
    };
    EXPECT_FALSE(libera_sotto_limite(false));  // the fault this is about, as it was
    EXPECT_TRUE(libera_sotto_limite(true));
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
        const rlim_t tetto = qvtest::spazio_usato() + LIMITE / 2;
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
