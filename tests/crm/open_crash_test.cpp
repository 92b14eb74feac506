// A process killed at a random moment while it migrates the gym tables, or while it imports a CRM
// export, leaves a database that is whole and holds either the old or the new state, never a mix,
// and a pre-migration copy that is either absent or whole.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "crm/backup.hpp"
#include "crm/migrations.hpp"
#include "fixtures/crm/builders.hpp"
#include "fixtures/limits.hpp"

namespace {

using namespace crm_fixtures;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = static_cast<int>(qvtest::test_size(50, 20));
// The rows of the databases the rounds kill their work on are divided by this: at the reduced
// size a fourth of them, still thousands of rows written in one transaction.
constexpr int ROWS_DIV = static_cast<int>(qvtest::test_size(1, 4));
// The rounds run in batches of this many, each batch a test case of its own (with its own
// template and reference run), so that no case takes long.
constexpr int BATCH = 5;
static_assert(ROUNDS % BATCH == 0);

// The parameter is the batch: rounds BATCH * batch up to the next batch's first.
class CrashSafety : public testing::TestWithParam<int> {
  protected:
    int first_round() const { return GetParam() * BATCH; }
};

// The gym tables as they stand: their SQL, their rows and their counters.
std::vector<std::string> gym_state(const Connection& c) {
    std::vector<std::string> out;
    for (std::string_view t : crm::schema::TABLES) {
        for (auto& line : dump(c, fmt::format("SELECT sql FROM sqlite_master WHERE tbl_name = '{}' "
                                              "ORDER BY name",
                                              t)))
            out.push_back(std::move(line));
        if (int_of(c, fmt::format("SELECT count(*) FROM sqlite_master WHERE name = '{}'", t)) == 0)
            continue;
        for (auto& line : dump(c, fmt::format("SELECT * FROM {} ORDER BY 1, 2", t)))
            out.push_back(std::move(line));
    }
    for (auto& line : dump(c, "SELECT name, seq FROM sqlite_sequence ORDER BY name"))
        out.push_back(std::move(line));
    return out;
}

// Runs `work` in a child process and kills it with SIGKILL after `delay` (unless it ended first).
// Answers whether the child was still running when killed.
template <class F>
bool run_and_kill(F&& work, std::chrono::microseconds delay) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int code = 1;
        try {
            code = work() ? 0 : 2;
        } catch (...) {
        }
        ::_exit(code);
    }
    // Wait for the child to end on its own until the delay is over, then kill it.
    const auto deadline = Clock::now() + delay;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    bool killed = false;
    if (done == 0) {
        killed = ::kill(pid, SIGKILL) == 0;
        ::waitpid(pid, &status, 0);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        throw std::runtime_error(fmt::format("child failed with {}", WEXITSTATUS(status)));
    return killed && WIFSIGNALED(status);
}

// How long `work` takes in a child process.
template <class F>
std::chrono::microseconds time_child(F&& work) {
    const auto t0 = Clock::now();
    run_and_kill(work, std::chrono::seconds(60));
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
}

std::mt19937_64 seeded(unsigned& seed) {
    seed = std::random_device{}();
    return std::mt19937_64(seed);
}

TEST_P(CrashSafety, MigrationKilledAtRandomPoints) {
    TempDir dir;
    const fs::path tmpl = dir.path / "template.db";
    {
        auto c = open(tmpl);
        build_schema(c, 2);
        fill(c, 2);
        // Members, subscriptions, series and their exceptions numbered from 100.
        const int members = 500 / ROWS_DIV, subscriptions = 5000 / ROWS_DIV;
        const int series = 3000 / ROWS_DIV, exceptions = 1500 / ROWS_DIV;
        exec(c, fmt::format(R"(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < {0} + 99)
INSERT INTO members (id, first_name, last_name, created_at, notes)
  SELECT i, 'Nome' || i, 'Cognome' || i, '2024-01-01T08:00:00Z', '' FROM n;
WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < {1} + 99)
INSERT INTO subscriptions (id, member_id, plan_id, plan_name, price_cents, duration_n,
  duration_unit, start_date, end_date, renewal_of, created_at)
  SELECT i, 100 + i % {0}, 1, 'Mensile', 5000, 1, 'month', '2024-01-01', '2024-01-31',
         CASE WHEN i > 100 THEN i - 1 END, '2024-01-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < {2} + 99)
INSERT INTO agenda_series (id, kind, title, member_id, start_date, all_day, freq, created_at)
  SELECT i, 'appointment', 'Serie ' || i, 100 + i % {0}, '2024-03-01', 0, 'weekly',
         '2024-02-01T08:00:00Z' FROM n;
WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < {3} + 99)
INSERT INTO agenda_exceptions (id, series_id, original_date, action)
  SELECT i, i, '2024-03-08', 'skip' FROM n;
COMMIT;
)",
                            members, subscriptions, series, exceptions));
    }
    // As an older build leaves it: document stores in place, WAL mode, gym tables at version 2.
    ASSERT_TRUE(store::Store::open(tmpl, {}));
    std::vector<std::string> old_state, new_state;
    {
        auto c = open(tmpl);
        old_state = gym_state(c);
    }
    const fs::path ref_dir = dir.path / "ref";
    fs::create_directories(ref_dir);
    fs::copy_file(tmpl, ref_dir / "bravon.db");
    auto migrate_in = [](fs::path db) {
        return [db] { return crm::open_database(db).has_value(); };
    };
    const auto duration = time_child(migrate_in(ref_dir / "bravon.db"));
    {
        auto c = open(ref_dir / "bravon.db");
        new_state = gym_state(c);
    }
    ASSERT_NE(old_state, new_state);

    unsigned seed = 0;
    auto rng = seeded(seed);
    SCOPED_TRACE(fmt::format("seed {}, migration in {} us", seed, duration.count()));
    int olds = 0, news = 0, copies = 0;
    for (int round = first_round(); round < first_round() + BATCH; ++round) {
        SCOPED_TRACE(round);
        const fs::path here = dir.path / fmt::format("r{}", round);
        fs::create_directories(here);
        const fs::path db = here / "bravon.db";
        fs::copy_file(tmpl, db);
        std::uniform_int_distribution<std::int64_t> when(0, duration.count() * 11 / 10);
        run_and_kill(migrate_in(db), std::chrono::microseconds(when(rng)));

        {
            auto c = open(db);
            ASSERT_EQ(text_of(c, "PRAGMA integrity_check"), "ok");
            const auto state = gym_state(c);
            const bool is_old = state == old_state, is_new = state == new_state;
            ASSERT_TRUE(is_old || is_new) << "a mix of old and new";
            (is_old ? olds : news)++;
        }
        const fs::path copy = here / "bravon.db.bak-crm-2";
        if (fs::exists(copy)) {
            ++copies;
            auto c = open(copy);
            ASSERT_EQ(text_of(c, "PRAGMA integrity_check"), "ok");
            ASSERT_EQ(gym_state(c), old_state) << "a partial copy under the final name";
        }
        // The next opening finishes the work.
        {
            testing::internal::CaptureStderr();
            auto s = crm::open_database(db);
            (void)testing::internal::GetCapturedStderr();
            ASSERT_TRUE(s) << s.error().message();
            ASSERT_EQ(gym_state(s->conn()), new_state);
        }
        ASSERT_TRUE(fs::exists(copy));
        EXPECT_FALSE(fs::exists(copy.string() + ".part"));
        {
            auto c = open(copy);
            ASSERT_EQ(gym_state(c), old_state);
        }
        fs::remove_all(here);
    }
    std::printf("migration (%lld us): %d old, %d new, %d copies made before the kill\n",
                static_cast<long long>(duration.count()), olds, news, copies);
}

TEST_P(CrashSafety, ImportKilledAtRandomPoints) {
    TempDir dir;
    // A database with one gym (A) and the export of another gym (B).
    const fs::path tmpl = dir.path / "template.db";
    auto populate = [](const Connection& c, int members, int visits, const char* name) {
        exec(c, fmt::format(R"(
BEGIN;
INSERT INTO plans (id, name, price_cents, duration_n, duration_unit) VALUES (1, '{0}', 100, 1, 'month');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1})
INSERT INTO members (id, first_name, last_name, created_at, checkin_pin)
  SELECT i, '{0}' || i, 'Cognome', '2024-01-01T08:00:00Z', '{0}' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1})
INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, duration_unit,
  start_date, end_date, created_at)
  SELECT i, 1, '{0}', 100, 1, 'month', '2024-01-01', '2024-01-31', 'x' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {2})
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT 1 + i % {1}, '2024-03-01T09:00:00', 'in', 'reception', '{0}' FROM n;
INSERT OR REPLACE INTO crm_settings (key, value) VALUES ('enrollment_fee_cents', '{1}');
COMMIT;
)",
                            name, members, visits));
    };
    nlohmann::json doc_b;
    {
        auto other = crm::open_database(dir.path / "other.db");
        ASSERT_TRUE(other);
        populate(other->conn(), 500 / ROWS_DIV, 6000 / ROWS_DIV, "B");
        auto e = crm::backup::crm_export(other->conn());
        ASSERT_TRUE(e);
        doc_b = std::move(*e);
    }
    {
        auto s = crm::open_database(tmpl);
        ASSERT_TRUE(s);
        populate(s->conn(), 600 / ROWS_DIV, 5000 / ROWS_DIV, "A");
        exec(s->conn(), "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    auto state_of = [](const fs::path& db) {
        auto c = open(db);
        EXPECT_EQ(text_of(c, "PRAGMA integrity_check"), "ok");
        return gym_state(c);
    };
    const auto old_state = state_of(tmpl);
    auto import_in = [&doc_b](fs::path db) {
        return [db, &doc_b] {
            auto s = crm::open_database(db);
            return s && crm::backup::crm_import(s->conn(), doc_b).has_value();
        };
    };
    const fs::path ref = dir.path / "ref.db";
    fs::copy_file(tmpl, ref);
    const auto duration = time_child(import_in(ref));
    const auto new_state = state_of(ref);
    ASSERT_NE(old_state, new_state);

    unsigned seed = 0;
    auto rng = seeded(seed);
    SCOPED_TRACE(fmt::format("seed {}, import in {} us", seed, duration.count()));
    int olds = 0, news = 0;
    for (int round = first_round(); round < first_round() + BATCH; ++round) {
        SCOPED_TRACE(round);
        const fs::path db = dir.path / fmt::format("r{}.db", round);
        fs::copy_file(tmpl, db);
        std::uniform_int_distribution<std::int64_t> when(0, duration.count() * 11 / 10);
        run_and_kill(import_in(db), std::chrono::microseconds(when(rng)));
        const auto state = state_of(db);
        const bool is_old = state == old_state, is_new = state == new_state;
        ASSERT_TRUE(is_old || is_new) << "a mix of old and new";
        (is_old ? olds : news)++;
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    }
    std::printf("import (%lld us): %d old, %d new\n", static_cast<long long>(duration.count()),
                olds, news);
}

INSTANTIATE_TEST_SUITE_P(Rounds, CrashSafety, testing::Range(0, ROUNDS / BATCH));

}  // namespace
