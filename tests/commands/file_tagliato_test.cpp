// The database's files cut or replaced by another program under the running core, through the
// page's commands: the calls that meet the change answer "db/corrupt", the process goes on, and
// from then on every call is refused with the stop's reason, nothing is written into a file that
// is not whole or not the database's own, the page is told once; the next process (a restart)
// reads every write answered ok. The same with other programs and the core as real processes:
// file_cambiati_test.cpp.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/avvio.hpp"
#include "commands/fixture.hpp"
#include "fixtures/sqlite_beside.hpp"
#include "store/checkpoint.hpp"
#include "store/shared_map.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Json;
using qvtest::bytes_of;
using qvtest::Caller;
using qvtest::FermaCheckpoint;
using qvtest::sqlite3_shell;

// A db_tx's ops putting `n` notes of athlete "a1", each with a text of `bytes` bytes.
Json note(int n, std::size_t bytes) {
    Json ops = Json::array();
    for (int i = 0; i < n; ++i)
        ops.push_back({{"op", "put"},
                       {"doc",
                        {{"key", fmt::format("a1::note::{:04}", i)},
                         {"vaultId", "a1"},
                         {"text", std::string(bytes, 'x')}}}});
    return ops;
}

// Runs `corpo` in a child process, whose exit code it answers: a signal that ends the child (the
// SIGBUS of a cut map) is a failure of the test, not the end of the test program.
void in_un_figlio(const std::function<int()>& corpo) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 99;  // an exception
        try {
            code = corpo();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at " << WEXITSTATUS(status);
}

// A checkpoint through the program's one place, on the slot's writer.
store::Checkpoint checkpoint(Caller& c, store::Svuota modo) {
    store::Checkpoint esito;
    (void)commands::with_store(c.db(),
                               [&](store::Store& s) -> std::expected<void, commands::CmdError> {
                                   esito = store::checkpoint(s.conn(), modo);
                                   return {};
                               });
    return esito;
}

// The athletes' keys the slot reads.
std::set<std::string> atleti(Caller& c) {
    std::set<std::string> out;
    const auto r = c.call("db_get_all", Json{{"store", "athletes"}});
    if (r.ok)
        for (const auto& a : r.value) out.insert(a.value("vaultId", ""));
    return out;
}

TEST(FileTagliato, TheCoreAnswersTheStopUntilItStartsAgain) {
    qvtest::TempDir dir;
    const fs::path db = dir / "bravon.db";
    in_un_figlio([&] {
        Caller c(commands::apri_db(false, db), postazioni::Locale{});
        // The page of this process hears the stop.
        std::vector<Json> detti;
        std::mutex m;
        c.app().on_emit = [&](std::string_view evento, const Json& payload) {
            std::lock_guard l(m);
            if (evento == commands::EVENTO_FERMO) detti.push_back(payload);
        };
        auto slot = std::make_shared<commands::AppSlot>();
        slot->set(&c.app());
        commands::ascolta_fermi(slot, db);
        // About 3 MB of documents in the file itself, and a commit in the log after them.
        if (!c.call("db_tx", Json{{"store", "entries"}, {"ops", note(3000, 1000)}}).ok) return 10;
        if (!checkpoint(c, store::Svuota::tutto).tagliato()) return 11;
        if (!c.call("db_put", Json{{"store", "athletes"}, {"doc", {{"vaultId", "a1"}}}}).ok)
            return 12;
        if (c.call("db_get_all", Json{{"store", "entries"}}).value.size() != 3000) return 13;
        if (!c.call("avvio_stato", Json::object()).value["fermo"].is_null()) return 14;
        const std::string bytes = bytes_of(db);

        fs::resize_file(db, 8192);
        const auto cut = c.call("db_get_all", Json{{"store", "entries"}});
        if (cut.ok || cut.value.value("code", "") != "db/corrupt") return 20;
        if (store::map_faults() == 0) return 21;
        // Every later call is answered, with the stop's reason: reads and writes alike.
        const auto dopo = c.call("db_is_empty", Json::object());
        if (dopo.ok || dopo.value.value("code", "") != "db/corrupt" ||
            dopo.value.value("message", "")
                    .find("bravon.db e' stato cambiato da un altro "
                          "programma") == std::string::npos)
            return 22;
        // The bytes put back: still refused until the program starts again.
        std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
        const auto ancora =
            c.call("db_put", Json{{"store", "athletes"}, {"doc", {{"vaultId", "a2"}}}});
        if (ancora.ok || ancora.value.value("code", "") != "db/corrupt") return 30;
        const auto stato = c.call("avvio_stato", Json::object()).value["fermo"];
        if (stato.value("file", "") != "bravon.db") return 31;
        std::lock_guard l(m);
        if (detti.size() != 1 || detti[0].value("file", "") != "bravon.db") return 32;
        return 0;
    });
    Caller dopo(commands::apri_db(false, db), postazioni::Locale{});
    EXPECT_EQ(dopo.call("db_get_all", Json{{"store", "entries"}}).value.size(), 3000u);
    EXPECT_EQ(atleti(dopo), (std::set<std::string>{"a1"}));
    EXPECT_EQ(sqlite3_shell(db, "PRAGMA integrity_check;"), "ok");
}

// Another database copied over the file in place (as `cp` does, the same inode): the next write is
// refused, "db/corrupt", and nothing is written into the other file, by a commit or a checkpoint,
// nor into it once the database's own bytes are back, until the next start, which reads them all.
// Checkpoints of the sqlite3 tool beside the core are no replacement: the core goes on writing
// after each.
TEST(FileTagliato, AnotherDatabaseOverTheFileIsNeverWritten) {
    qvtest::TempDir dir;
    const fs::path db = dir / "bravon.db";
    const fs::path altra = dir / "altra.db";
    in_un_figlio([&] {
        {
            Caller a(commands::apri_db(false, altra), postazioni::Locale{});
            for (int i = 0; i < 30; ++i)
                if (!a.call("db_put", Json{{"store", "athletes"},
                                           {"doc", {{"vaultId", fmt::format("altra{}", i)}}}})
                         .ok)
                    return 10;
        }
        const std::string di_altra = bytes_of(altra);
        Caller c(commands::apri_db(false, db), postazioni::Locale{});
        auto metti = [&](const std::string& k) {
            return c.call("db_put",
                          Json{{"store", "athletes"},
                               {"doc", {{"vaultId", k}, {"note", std::string(500, 'n')}}}});
        };
        for (int i = 0; i < 30; ++i)
            if (!metti(fmt::format("k{}", i)).ok) return 11;
        // The tool checkpoints beside the core, all of the log and part of it: no replacement.
        if (sqlite3_shell(db, "PRAGMA wal_checkpoint(TRUNCATE);").rfind("0|", 0) != 0) return 12;
        if (!metti("dopo-truncate").ok) return 13;
        // Also when the core had emptied the log itself and then grown the database (its page 1
        // in the log), which the tool's checkpoint copies before starting the log again.
        if (!checkpoint(c, store::Svuota::tutto).tagliato()) return 16;
        if (!c.call("db_put",
                    Json{{"store", "athletes"},
                         {"doc", {{"vaultId", "cresce"}, {"note", std::string(40000, 'c')}}}})
                 .ok)
            return 17;
        if (sqlite3_shell(db, "PRAGMA wal_checkpoint(TRUNCATE);").rfind("0|", 0) != 0) return 18;
        if (!metti("dopo-il-secondo").ok) return 19;
        for (int i = 0; i < 30; ++i)
            if (!metti(fmt::format("p{}", i)).ok) return 14;
        (void)sqlite3_shell(db, "PRAGMA wal_checkpoint(PASSIVE);");
        if (!metti("dopo-passive").ok) return 15;

        std::string nostri;
        {
            FermaCheckpoint fermo(db);
            if (!fermo.tenuto()) return 20;
            nostri = bytes_of(db);
            std::ofstream(db, std::ios::binary | std::ios::trunc) << di_altra;
        }
        const auto log = fs::file_size(db.string() + "-wal");
        const auto rifiutata = metti("nella-altra");
        if (rifiutata.ok || rifiutata.value.value("code", "") != "db/corrupt") return 21;
        const auto rifiutato = checkpoint(c, store::Svuota::tutto);
        if (!rifiutato.file_guasto || rifiutato.eseguito) return 22;
        if (bytes_of(db) != di_altra) return 23;
        if (fs::file_size(db.string() + "-wal") != log) return 24;

        std::ofstream(db, std::ios::binary | std::ios::trunc) << nostri;
        if (metti("di-nuovo").ok) return 30;
        if (checkpoint(c, store::Svuota::tutto).eseguito) return 31;
        if (bytes_of(db) != nostri) return 32;
        return 0;
    });
    Caller dopo(commands::apri_db(false, db), postazioni::Locale{});
    const auto lette = atleti(dopo);
    EXPECT_FALSE(lette.contains("nella-altra"));
    EXPECT_FALSE(lette.contains("di-nuovo"));
    EXPECT_TRUE(lette.contains("dopo-passive"));
    EXPECT_EQ(lette.size(), 30u + 30u + 4u);
    EXPECT_EQ(sqlite3_shell(db, "PRAGMA integrity_check;"), "ok");
}

}  // namespace
