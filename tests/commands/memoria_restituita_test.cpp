// Memory a large call took goes back to the system once no call is in flight any more: a large
// answer (the member search's whole form, every member's notes in it) with small calls running
// beside it, as the desk's do, a spreadsheet read of 1,000 sheets, and a call refused for memory.
// In a child set up as the application is (commands::regola_memoria), so that nothing else of the
// tests' process counts.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/fixture.hpp"
#include "picco.hpp"
#include "tabelle/ostili.hpp"
#include "util/crypto.hpp"
#include "util/memoria.hpp"

namespace {

using qvtest::Caller;

constexpr std::size_t RISPOSTA = std::size_t{64} << 20;  // the large answer, about
constexpr std::size_t NOTE = 30'000;                     // bytes of each member's notes
constexpr std::size_t RESTO = std::size_t{16} << 20;     // what may stay after the call

// `n` members, each with `note` bytes of notes, in the database at `db`.
::testing::AssertionResult soci(const std::filesystem::path& db, std::size_t n, std::size_t note) {
    Caller c(commands::apri_db(false, db), postazioni::Locale{});
    auto fatto = commands::with_store(
        c.db(), [&](store::Store& s) -> std::expected<void, commands::CmdError> {
            auto r = s.conn().exec(fmt::format(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                "INSERT INTO members (first_name, last_name, notes, created_at) "
                "SELECT 'Anna', printf('Socia%05d', i), substr(hex(zeroblob({})), 1, {}), "
                "'2025-01-01T00:00:00Z' FROM n",
                n, note / 2, note));
            if (!r) return std::unexpected(commands::CmdError{"db", r.error().message()});
            return {};
        });
    if (!fatto) return ::testing::AssertionFailure() << fatto.error().message;
    return ::testing::AssertionSuccess();
}

TEST(MemoriaRestituita, ALargeCallsMemoryGoesBackOnceNoCallIsInFlight) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "the sanitizers keep freed memory";
    qvtest::TempDir tmp;
    ASSERT_TRUE(soci(tmp / "bravon.db", RISPOSTA / NOTE, NOTE));
    struct Caso {
        const char* nome;
        std::string cmd;
        commands::Args args;
    };
    const Caso casi[] = {
        {"a large answer",
         "crm",
         {{"cmd", "crm_member_search"}, {"args", {{"text", ""}, {"today", "2025-03-01"}}}}},
        {"a spreadsheet read",
         "tabella_leggi",
         {{"nome", "fogli.xls"},
          {"dati", util::base64_encode(tabelle_test::xls_un_flusso(1000, 20000))}}},
    };
    const commands::Args piccola = {{"cmd", "crm_member_search"},
                                    {"args", {{"text", "socia0001"}, {"today", "2025-03-01"}}}};
    for (const Caso& k : casi) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            commands::regola_memoria(commands::ARENE_MAX);
            Caller c(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
            bool ok = c.start_text("db_is_empty", {}).get().starts_with(R"({"ok":)");
            const std::size_t prima = util::memoria::anonima();
            // Small calls beside the large one: their memory comes and goes among its own, where
            // freed memory is kept until it is handed back.
            auto grande = c.start_text(k.cmd, k.args);
            while (grande.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                ok = c.start_text("crm", piccola).get().starts_with(R"({"ok":)") && ok;
            const std::string testo = grande.get();
            ok = ok && testo.starts_with(R"({"ok":)");
            // The last call to end hands the memory back, right after its reply: waited for, but
            // not past the pool's keep-alive (10 s), after which its idle threads end and what
            // they give back as they go would hide a fault.
            const std::size_t tetto = prima + RESTO + testo.size();
            const auto fino = std::chrono::steady_clock::now() + std::chrono::seconds(8);
            while (util::memoria::anonima() > tetto && std::chrono::steady_clock::now() < fino)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::_exit(ok && util::memoria::anonima() <= tetto ? 0 : 1);
        }
        int stato = 0;
        ::waitpid(pid, &stato, 0);
        EXPECT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0) << k.nome;
    }
}

// A refusal for memory is small both ways, yet the work that ran out had taken what the process
// could give it: that goes back as after a large call, and a call that fits a fresh process fits
// again after it. Under an address-space limit of `limite` above what the ready child holds, as a
// small machine would set one: the export of every member's notes (`note_tutte` bytes) does not
// fit in it, the search for every member does.
TEST(MemoriaRestituita, AfterARefusalForMemoryACallThatFitsFitsAgain) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "the sanitizers keep freed memory";
    constexpr std::size_t note_tutte = std::size_t{96} << 20;
    constexpr std::size_t limite = std::size_t{64} << 20;
    qvtest::TempDir tmp;
    ASSERT_TRUE(soci(tmp / "bravon.db", note_tutte / NOTE, NOTE));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        commands::regola_memoria(commands::ARENE_MAX);
        Caller c(commands::apri_db(false, tmp / "bravon.db"), postazioni::Locale{});
        auto crm = [&](const char* cmd, commands::Args args) {
            return c.start_text("crm", {{"cmd", cmd}, {"args", std::move(args)}}).get();
        };
        auto cerca = [&] {
            return crm("crm_member_search", {{"text", ""}, {"today", "2025-03-01"}});
        };
        int guasti = 0;
        // Every pool thread runs a call first: a thread's first call takes a heap arena of its
        // own, address space that a fresh process has not reserved yet either.
        for (int giro = 0; giro < 3; ++giro) {
            std::vector<std::future<std::string>> insieme;
            for (int i = 0; i < 2 * commands::ARENE_MAX; ++i)
                insieme.push_back(
                    c.start_text("crm", {{"cmd", "crm_member_search"},
                                         {"args", {{"text", ""}, {"today", "2025-03-01"}}}}));
            for (auto& f : insieme)
                if (!f.get().starts_with(R"({"ok":)")) ::_exit(64);
        }
        const rlim_t tetto = static_cast<rlim_t>(qvtest::spazio_usato() + limite);
        const rlimit r{tetto, tetto};
        ::setrlimit(RLIMIT_AS, &r);
        if (!cerca().starts_with(R"({"ok":)")) guasti |= 1;
        const std::size_t prima = util::memoria::anonima();
        if (!crm("crm_export", commands::Args::object())
                 .starts_with(R"({"error":{"code":"app/memoria")"))
            guasti |= 2;
        // Handed back right after the reply; waited for within the pool's keep-alive (10 s).
        const auto fino = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (util::memoria::anonima() > prima + RESTO && std::chrono::steady_clock::now() < fino)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (util::memoria::anonima() > prima + RESTO) guasti |= 4;
        if (!cerca().starts_with(R"({"ok":)")) guasti |= 8;
        ::_exit(guasti);
    }
    int stato = 0;
    ::waitpid(pid, &stato, 0);
    // 1: the call did not fit a fresh process; 2: the export was not refused for memory; 4: the
    // memory stayed; 8: the call that fitted did not fit again.
    ASSERT_TRUE(WIFEXITED(stato)) << stato;
    EXPECT_EQ(WEXITSTATUS(stato), 0);
}

// Before a text goes to an allocator that ends the process when memory runs out (GLib's, the web
// engine's), a block of the size it will take is asked for: had and given back when it fits, no
// when it does not, and nothing is kept either way. Under an address-space limit of `limite` above
// what the child holds.
TEST(MemoriaRestituita, ABlockIsAskedForAndNotKept) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "the sanitizers' allocator ends the process instead";
    constexpr std::size_t limite = std::size_t{64} << 20;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        commands::regola_memoria(commands::ARENE_MAX);
        const std::size_t prima = qvtest::spazio_usato();
        const rlim_t tetto = static_cast<rlim_t>(prima + limite);
        const rlimit r{tetto, tetto};
        ::setrlimit(RLIMIT_AS, &r);
        int guasti = 0;
        if (!util::memoria::disponibile(limite / 2)) guasti |= 1;
        if (util::memoria::disponibile(limite * 2)) guasti |= 2;
        if (qvtest::spazio_usato() > prima + (std::size_t{1} << 20)) guasti |= 4;
        if (!util::memoria::disponibile(limite / 2)) guasti |= 8;
        ::_exit(guasti);
    }
    int stato = 0;
    ::waitpid(pid, &stato, 0);
    // 1, 8: a block that fits was refused (8: after a refusal); 2: one past the limit was had;
    // 4: the address space was kept.
    ASSERT_TRUE(WIFEXITED(stato)) << stato;
    EXPECT_EQ(WEXITSTATUS(stato), 0);
}

}  // namespace
