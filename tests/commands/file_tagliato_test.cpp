// The database file cut by another program under the running core, through the page's commands:
// the reads that meet the cut answer "db/corrupt" and the process goes on; once the file's bytes
// are back, the same slot answers every document again.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "commands/fixture.hpp"
#include "store/shared_map.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Json;
using qvtest::Caller;

std::string bytes_of(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(FileTagliato, TheCoreAnswersAnErrorAndGoesOn) {
    qvtest::TempDir dir;
    const fs::path db = dir / "bravon.db";
    // In a child: a signal that ends it is a failure, not the end of the test program.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int code = [&] {
            Caller c(commands::apri_db(false, db), postazioni::Locale{});
            // About 3 MB of documents in the file itself, and a commit in the log after them.
            Json ops = Json::array();
            for (int i = 0; i < 3000; ++i)
                ops.push_back({{"op", "put"},
                               {"doc",
                                {{"key", fmt::format("a1::note::{:04}", i)},
                                 {"vaultId", "a1"},
                                 {"text", std::string(1000, 'x')}}}});
            if (!c.call("db_tx", Json{{"store", "entries"}, {"ops", ops}}).ok) return 10;
            auto checkpoint = [](store::Store& s) -> std::expected<void, commands::CmdError> {
                if (auto r = s.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r)
                    return std::unexpected(commands::cmd_error_from_store(r.error()));
                return {};
            };
            if (!commands::with_store(c.app().state().get<commands::Db>(), checkpoint)) return 11;
            if (!c.call("db_put", Json{{"store", "athletes"}, {"doc", {{"vaultId", "a1"}}}}).ok)
                return 12;
            if (c.call("db_get_all", Json{{"store", "entries"}}).value.size() != 3000) return 13;
            const std::string bytes = bytes_of(db);

            fs::resize_file(db, 8192);
            const auto cut = c.call("db_get_all", Json{{"store", "entries"}});
            if (cut.ok || cut.value.value("code", "") != "db/corrupt") return 20;
            if (store::map_faults() == 0) return 21;
            // The process answers on: the next calls are answered (whatever the cut file gives).
            (void)c.call("db_is_empty", Json::object());
            if (c.call("db_get_all", Json{{"store", "entries"}}).ok) return 22;

            // The bytes put back, and a write (after which every read connection reads again
            // what it read of the cut file): every document is there.
            std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
            if (!c.call("db_put", Json{{"store", "athletes"}, {"doc", {{"vaultId", "a2"}}}}).ok)
                return 30;
            if (c.call("db_get_all", Json{{"store", "entries"}}).value.size() != 3000) return 31;
            if (c.call("db_get_all", Json{{"store", "athletes"}}).value.size() != 2) return 32;
            return 0;
        }();
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at " << WEXITSTATUS(status);
}

}  // namespace
