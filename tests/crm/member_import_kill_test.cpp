// A process killed at a random moment of a 20,000-row import leaves either none or all of the
// members on the database file: the import is one transaction.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "crm/dispatch.hpp"
#include "crm/migrations.hpp"
#include "fixtures/crm/builders.hpp"

namespace {

using crm::dispatch::Json;

TEST(MemberImportKillTest, AKilledImportLeavesNoneOrAll) {
    crm_fixtures::TempDir dir;
    const auto path = dir.path / "bravon.db";
    {
        auto s = crm::open_database(path);
        ASSERT_TRUE(s) << s.error().message();
    }
    Json rows = Json::array();
    for (int i = 0; i < 20000; ++i)
        rows.push_back({{"firstName", "Nome"}, {"lastName", "Cognome " + std::to_string(i)}});
    const Json args{{"rows", rows}};

    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 4; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto s = crm::open_database(path);
            if (!s) _exit(2);
            auto r = crm::dispatch::dispatch(s->conn(), "crm_member_import", args,
                                             "2025-03-01T10:00:00Z");
            _exit(r ? 0 : 1);
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 400)(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);

        auto s = crm::open_database(path);
        ASSERT_TRUE(s) << s.error().message();
        const auto n = crm_fixtures::int_of(s->conn(), "SELECT count(*) FROM members");
        EXPECT_TRUE(n == 0 || n == 20000) << "round " << round << ": " << n << " members";
        // Start again from an empty table.
        crm_fixtures::exec(s->conn(), "DELETE FROM members");
    }
}

}  // namespace
