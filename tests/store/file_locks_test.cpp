// The locks of the store's file layer: taken on one open file description per file for the whole
// process, so that code of the process that opens and closes the database's files by path (a file
// dialog sniffing the folder, a picked file read) drops none of them, while SQLite in another
// process (POSIX locks) still meets them as it would another process's.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fixtures/temp_dir.hpp"
#include "store/file_locks.hpp"
#include "store/shared_map.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using qvtest::TempDir;
using store::Store;

// SQLite as another program uses it: the system's own file layer, POSIX locks.
struct Other {
    sqlite3* db = nullptr;
    explicit Other(const fs::path& p) {
        EXPECT_EQ(sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
    }
    ~Other() { sqlite3_close(db); }
    int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    int count(const char* table = "meta") {
        sqlite3_stmt* st = nullptr;
        const std::string sql = fmt::format("SELECT count(*) FROM \"{}\"", table);
        int n = -1;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    }
};

// What the file dialog's worker does to a folder it shows: each file opened, read and closed.
void open_and_close(const fs::path& db) {
    std::thread([&] {
        for (const char* tail : {"", "-wal", "-shm"}) {
            const int fd = ::open((db.string() + tail).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char head[512];
            (void)!::read(fd, head, sizeof head);
            ::close(fd);
        }
    }).join();
}

bool put(Store& s, int i) {
    return s.put("meta", {{"key", fmt::format("k{:04}", i)}, {"value", i}}).has_value();
}

// One byte over a pipe, waited for at most 20 s.
bool send(int fd, char c) {
    return ::write(fd, &c, 1) == 1;
}
bool receive(int fd, char& c) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20'000) == 1 && ::read(fd, &c, 1) == 1;
}

struct Case {
    const char* name;
    bool posix;           // the layer's fallback: SQLite's own POSIX locks
    bool in_transaction;  // the files are opened and closed while a write transaction is open
};

// A process holds the database (a writer and a reader). A thread of it opens and closes the three
// files by path; then another process opens, reads and closes the database; then the first goes
// on writing, each write answered ok, and is killed. Every write answered ok must be in the file.
// Under the fallback (SQLite's own POSIX locks, which the closes dropped) the other process finds
// the file unused, checkpoints it and deletes its log: the holder's next write finds the log
// shorter than its index says, and the database stops instead of writing into a deleted log
// (which lost every write answered ok after it).
class AfterAClose : public ::testing::TestWithParam<Case> {};

TEST_P(AfterAClose, WritesAnsweredOkSurviveAKill) {
    const Case c = GetParam();
    TempDir dir;
    const fs::path db = dir / "bravon.db";
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        store::locks::use_posix_locks(c.posix);
        auto w = Store::open(db, {});
        auto r = Store::open_reader(db);
        if (!w || !r) ::_exit(3);
        int answered = 0;
        for (int i = 0; i < 10; ++i) answered += put(*w, i);
        if (!r->get_all("meta")) ::_exit(4);
        int pending = 0;
        if (c.in_transaction) {
            if (!w->conn().exec("BEGIN IMMEDIATE")) ::_exit(5);
            for (int i = 10; i < 20; ++i) pending += put(*w, i);
        }
        open_and_close(db);
        char go = 0;
        if (!send(to_parent[1], 'p') || !receive(to_child[0], go)) ::_exit(6);
        if (c.in_transaction && w->conn().exec("COMMIT")) answered += pending;
        for (int i = 20; i < 40; ++i) answered += put(*w, i);
        (void)send(to_parent[1], static_cast<char>(answered));
        ::pause();
        ::_exit(0);
    }
    char got = 0;
    ASSERT_TRUE(receive(to_parent[0], got)) << "the holder did not get ready";
    {
        Other other(db);
        EXPECT_EQ(other.count(), 10);
    }
    ASSERT_TRUE(send(to_child[1], 'g'));
    char answered = 0;
    const bool told = receive(to_parent[0], answered);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(told) << "the holder ended with " << status;
    ASSERT_EQ(answered, c.posix ? 10 : c.in_transaction ? 40 : 30);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);

    Other after(db);
    EXPECT_EQ(after.count(), answered);
}

INSTANTIATE_TEST_SUITE_P(Locks, AfterAClose,
                         ::testing::Values(Case{"Ofd", false, false},
                                           Case{"OfdInTransaction", false, true},
                                           Case{"PosixFallbackStops", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Between this process's connections and another SQLite's, the locks exclude as between two
// processes: one writer at a time, readers beside it, a checkpoint by the other while this one
// reads and writes, and the other's close never takes the file for unused.
TEST(FileLocksTest, AnotherSqliteMeetsTheLocksAsAnotherProcesss) {
    TempDir dir;
    const fs::path db = dir / "bravon.db";
    auto w = Store::open(db, {});
    ASSERT_TRUE(w);
    ASSERT_TRUE(store::ofd_locks(db));
    ASSERT_TRUE(w->conn().exec("PRAGMA busy_timeout=0"));
    ASSERT_TRUE(put(*w, 1));
    auto r = Store::open_reader(db);
    ASSERT_TRUE(r);
    {
        Other other(db);
        ASSERT_EQ(other.exec("PRAGMA busy_timeout=0"), SQLITE_OK);
        // The other writes: this process's writer is refused, its reader goes on.
        ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
        ASSERT_EQ(other.exec("INSERT INTO meta (key, doc) VALUES ('o', '{}')"), SQLITE_OK);
        auto refused = w->conn().exec("BEGIN IMMEDIATE");
        ASSERT_FALSE(refused);
        EXPECT_EQ(std::string(refused.error().code()), "db/locked");
        EXPECT_EQ(r->get_all("meta")->size(), 1u);
        ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
        EXPECT_EQ(r->get_all("meta")->size(), 2u);

        // This process writes: the other is refused, and reads the state before.
        ASSERT_TRUE(w->conn().exec("BEGIN IMMEDIATE"));
        ASSERT_TRUE(put(*w, 2));
        EXPECT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_BUSY);
        EXPECT_EQ(other.count(), 2);
        ASSERT_TRUE(w->conn().exec("COMMIT"));
        EXPECT_EQ(other.count(), 3);

        // The other checkpoints the whole log into the file while this process holds it.
        EXPECT_EQ(other.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        EXPECT_EQ(fs::file_size(db.string() + "-wal"), 0u);
        ASSERT_TRUE(put(*w, 3));
        EXPECT_EQ(r->get_all("meta")->size(), 4u);
        EXPECT_EQ(other.count(), 4);
    }
    EXPECT_TRUE(fs::exists(db.string() + "-wal")) << "the other's close took the file for unused";
    ASSERT_TRUE(put(*w, 4));
    Other later(db);
    EXPECT_EQ(later.count(), 5);
}

// Who holds a database file: a live process by its locks, this one by its connections; and which
// files are the open databases' own, under any name.
TEST(FileLocksTest, WhoHoldsADatabaseFile) {
    TempDir dir;
    const fs::path db = dir / "bravon.db";
    EXPECT_FALSE(store::held_by_live_process(db));  // no such file
    {
        auto w = Store::open(db, {});
        ASSERT_TRUE(w);
        ASSERT_TRUE(put(*w, 1));
        EXPECT_TRUE(store::held_by_live_process(db));
        ASSERT_EQ(::link(db.c_str(), (dir / "link.db").c_str()), 0);
        for (const char* name : {"bravon.db", "bravon.db-wal", "bravon.db-shm", "link.db"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
            EXPECT_TRUE(store::live_database_file(st.st_dev, st.st_ino)) << name;
        }
        std::filesystem::copy_file(db, dir / "copy.db");
        struct stat copy {};
        ASSERT_EQ(::stat((dir / "copy.db").c_str(), &copy), 0);
        EXPECT_FALSE(store::live_database_file(copy.st_dev, copy.st_ino));
        // Asking drops nothing: another SQLite still cannot take the file for itself.
        Other other(db);
        EXPECT_EQ(other.exec("PRAGMA busy_timeout=0"), SQLITE_OK);
        EXPECT_EQ(other.exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE"), SQLITE_BUSY);
    }
    EXPECT_FALSE(store::held_by_live_process(db));
    {
        // Another SQLite that has read the file holds it.
        Other other(db);
        EXPECT_EQ(other.count(), 1);
        EXPECT_TRUE(store::held_by_live_process(db));
    }
    EXPECT_FALSE(store::held_by_live_process(db));
}

}  // namespace
