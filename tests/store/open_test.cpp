// Opening the database file: directories, the store's pre-migration copy, pragmas, version check,
// the eight stores' tables and the hooks of the gym tables, in that order.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "fixtures/temp_dir.hpp"
#include "store/open.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using store::OpenHooks;
using store::Store;
using store::StoreError;
using store::sql::Connection;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using qvtest::TempDir;

Connection raw(const fs::path& p) {
    auto c = Connection::open(p.string());
    EXPECT_TRUE(c);
    return std::move(*c);
}

std::int64_t int_of(const Connection& c, std::string_view sql) {
    auto v = c.scalar(sql);
    EXPECT_TRUE(v) << sql;
    if (!v || !*v || !std::holds_alternative<std::int64_t>(**v)) return -999;
    return std::get<std::int64_t>(**v);
}

std::string text_of(const Connection& c, std::string_view sql) {
    auto v = c.scalar(sql);
    EXPECT_TRUE(v) << sql;
    if (!v || !*v || !std::holds_alternative<std::string>(**v)) return "<none>";
    return std::get<std::string>(**v);
}

void with_user_version(const fs::path& p, int v) {
    auto c = raw(p);
    ASSERT_TRUE(c.exec("CREATE TABLE keep (x)"));
    ASSERT_TRUE(c.exec("PRAGMA user_version = " + std::to_string(v)));
}

std::string bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> copies(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".bak") != std::string::npos)
            out.push_back(e.path().filename().string());
    return out;
}

// Hooks that record what they saw.
struct Seen {
    std::vector<std::string> calls;
    bool file_existed_at_backup = false;
    bool store_copy_existed_at_backup = false;
    std::int64_t user_version_at_migrate = -1;
    std::int64_t foreign_keys_at_migrate = -1;
};

OpenHooks recording(Seen& seen) {
    return OpenHooks{
        .backup_before_migration = [&seen](const fs::path& p) -> store::sql::Result<void> {
            seen.calls.push_back("backup");
            seen.file_existed_at_backup = fs::exists(p);
            for (const auto& e : fs::directory_iterator(p.parent_path()))
                if (e.path().filename().string().starts_with("bravon.db.bak-"))
                    seen.store_copy_existed_at_backup = true;
            return {};
        },
        .migrate = [&seen](const Connection& c) -> store::sql::Result<void> {
            seen.calls.push_back("migrate");
            seen.user_version_at_migrate = int_of(c, "PRAGMA user_version");
            seen.foreign_keys_at_migrate = int_of(c, "PRAGMA foreign_keys");
            return {};
        },
    };
}

TEST(StoreOpen, NewPathGetsDirectoriesTablesVersionAndWal) {
    TempDir dir;
    const fs::path db = dir.path() / "a" / "b" / "bravon.db";
    Seen seen;
    auto s = Store::open(db, recording(seen));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"backup", "migrate"}));
    EXPECT_FALSE(seen.file_existed_at_backup);
    EXPECT_EQ(seen.user_version_at_migrate, 1);
    EXPECT_EQ(seen.foreign_keys_at_migrate, 1);
    const Connection& c = s->conn();
    EXPECT_EQ(int_of(c, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(text_of(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(int_of(c, "PRAGMA user_version"), 1);
    EXPECT_EQ(int_of(c,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                     "('athletes','entries','sections','analyses','imports','meta','setLogs',"
                     "'exerciseMap')"),
              8);
    EXPECT_EQ(int_of(c,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT "
                     "NULL"),
              3);
    // The entries' figures beside them, and the triggers that keep them from going stale.
    EXPECT_EQ(int_of(c,
                     "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name = "
                     "'entry_figures') OR (type = 'trigger' AND tbl_name = 'entries')"),
              4);
    EXPECT_TRUE(copies(db.parent_path()).empty());
}

// A file whose entries have no figures beside them (an earlier version's, or written by other
// means) gets them at its opening, which says how far it has come.
TEST(StoreOpen, TheOpeningKeepsTheFiguresOfEntriesThatHaveNone) {
    TempDir dir;
    const fs::path db = dir.path() / "bravon.db";
    const std::string doc =
        R"({"key":"v::cardio::a","vaultId":"v","entry":{"payload":{"samples":[{"hr":120}]}}})";
    {
        auto s = Store::open(db, {});
        ASSERT_TRUE(s) << s.error().message();
        ASSERT_TRUE(s->conn().exec(
            "DROP TRIGGER entry_figures_inserted; DROP TRIGGER entry_figures_updated; "
            "DROP TRIGGER entry_figures_deleted; DROP TABLE entry_figures"));
        ASSERT_TRUE(s->conn().run(
            "INSERT INTO entries (key, vault_id, doc) VALUES ('v::cardio::a', 'v', ?1)", {doc}));
    }
    std::vector<std::pair<double, std::string>> told;
    store::OpenHooks hooks;
    hooks.progress = [&](double f, std::string_view phase) { told.emplace_back(f, phase); };
    auto s = Store::open(db, hooks);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(told, (std::vector<std::pair<double, std::string>>{{0, "cifre"}, {1, "cifre"}}));
    EXPECT_EQ(text_of(s->conn(), "SELECT samples FROM entry_figures WHERE key = 'v::cardio::a'"),
              R"({"lastT":null,"hr":[1,120],"hrAbove0":[1,120],"hrMax":120,)"
              R"("efforts":[null,null,null,null],"threshold":null})");
}

TEST(StoreOpen, VersionsZeroAndOneGetNoCopyNegativeOnesDo) {
    for (int v : {1, 0, -3}) {
        SCOPED_TRACE(v);
        TempDir dir;
        const fs::path db = dir.path() / "bravon.db";
        with_user_version(db, v);
        Seen seen;
        auto s = Store::open(db, recording(seen));
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(int_of(s->conn(), "PRAGMA user_version"), 1);
        EXPECT_EQ(int_of(s->conn(), "SELECT count(*) FROM keep"), 0);
        if (v < 0) {
            EXPECT_EQ(copies(dir.path()), std::vector<std::string>{"bravon.db.bak--3"});
            // The store's copy comes before the gym tables' copy and shows the file as found.
            EXPECT_TRUE(seen.store_copy_existed_at_backup);
            EXPECT_EQ(int_of(raw(dir.path() / "bravon.db.bak--3"), "PRAGMA user_version"), -3);
        } else {
            EXPECT_TRUE(copies(dir.path()).empty());
        }
    }
}

TEST(StoreOpen, AnExistingCopyIsKeptAndReported) {
    TempDir dir;
    const fs::path db = dir.path() / "bravon.db";
    with_user_version(db, -3);
    const fs::path copy = dir.path() / "bravon.db.bak--3";
    std::ofstream(copy, std::ios::binary) << "old";
    CaptureStderr();
    auto s = Store::open(db, {});
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(err, "migrazione: la copia di sicurezza " + copy.string() +
                       " esiste gia', la tengo e proseguo\n");
    EXPECT_EQ(bytes(copy), "old");
}

TEST(StoreOpen, ANewerStoreVersionIsRefusedBeforeAnythingIsCreated) {
    TempDir dir;
    const fs::path db = dir.path() / "bravon.db";
    with_user_version(db, 2);
    Seen seen;
    auto s = Store::open(db, recording(seen));
    ASSERT_FALSE(s);
    EXPECT_STREQ(s.error().code(), "db/schema-too-new");
    EXPECT_EQ(s.error().message(),
              "database allo schema 2, questa versione ne conosce solo fino a 1");
    EXPECT_EQ(seen.calls, std::vector<std::string>{"backup"});
    auto c = raw(db);
    EXPECT_EQ(int_of(c, "PRAGMA user_version"), 2);
    EXPECT_EQ(int_of(c, "SELECT count(*) FROM sqlite_master"), 1);
    EXPECT_TRUE(copies(dir.path()).empty());
}

TEST(StoreOpen, FailuresOfTheFileTheDirectoryAndTheHooks) {
    TempDir dir;
    {
        const fs::path db = dir.path() / "junk.db";
        std::ofstream(db, std::ios::binary) << std::string(4096, 'x');
        auto s = Store::open(db, {});
        ASSERT_FALSE(s);
        EXPECT_STREQ(s.error().code(), "db/corrupt");
    }
    {
        std::ofstream(dir.path() / "plain", std::ios::binary) << "x";
        auto s = Store::open(dir.path() / "plain" / "sub" / "bravon.db", {});
        ASSERT_FALSE(s);
        EXPECT_STREQ(s.error().code(), "db/io");
        EXPECT_TRUE(s.error().message().starts_with("errore di accesso al file: "));
    }
    {
        OpenHooks hooks{
            .backup_before_migration = [](const fs::path&) -> store::sql::Result<void> {
                return std::unexpected(StoreError::io("disco pieno"));
            },
            .migrate = {},
        };
        auto s = Store::open(dir.path() / "new.db", hooks);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), StoreError::io("disco pieno"));
        EXPECT_FALSE(fs::exists(dir.path() / "new.db"));
    }
    {
        OpenHooks hooks{
            .backup_before_migration = {},
            .migrate = [](const Connection&) -> store::sql::Result<void> {
                return std::unexpected(StoreError::corrupt("x"));
            },
        };
        auto s = Store::open(dir.path() / "other.db", hooks);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), StoreError::corrupt("x"));
    }
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(StoreOpen, FoldersItMakesAndTheDatabaseFilesAreTheOwnersOnly) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    {
        const fs::path db = dir.path() / "a" / "b" / "bravon.db";
        auto s = Store::open(db, {});
        ASSERT_TRUE(s) << s.error().message();
        ASSERT_TRUE(s->conn().exec("CREATE TABLE t (x)"));
        EXPECT_EQ(mode_of(dir.path()), 0755u);  // an existing folder keeps its mode
        EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
        EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
        EXPECT_EQ(mode_of(db), 0600u);
        for (const char* side : {"bravon.db-wal", "bravon.db-shm"}) {
            ASSERT_TRUE(fs::exists(db.parent_path() / side)) << side;
            EXPECT_EQ(mode_of(db.parent_path() / side), 0600u) << side;
        }
    }
    {
        // A file left readable by an older version, its journal and an older copy are
        // tightened at open; the copy made now is the owner's from the start.
        const fs::path db = dir.path() / "old" / "bravon.db";
        fs::create_directories(db.parent_path());
        ::chmod(db.parent_path().c_str(), 0755);
        with_user_version(db, -1);
        std::ofstream(dir.path() / "old" / "bravon.db-wal", std::ios::binary);
        std::ofstream(dir.path() / "old" / "bravon.db.bak-crm-2", std::ios::binary) << "x";
        std::ofstream(dir.path() / "old" / "other.txt", std::ios::binary) << "x";
        for (const char* f : {"bravon.db", "bravon.db-wal", "bravon.db.bak-crm-2", "other.txt"})
            ::chmod((dir.path() / "old" / f).c_str(), 0644);
        auto s = Store::open(db, {});
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(mode_of(db.parent_path()), 0755u);
        for (const char* f :
             {"bravon.db", "bravon.db-wal", "bravon.db.bak-crm-2", "bravon.db.bak--1"})
            EXPECT_EQ(mode_of(dir.path() / "old" / f), 0600u) << f;
        EXPECT_EQ(mode_of(dir.path() / "old" / "other.txt"), 0644u);
    }
}

// A run killed in the middle of its work (a restore, or the rewrite of the file after it) leaves a
// file mostly free and a log holding the work, which SQLite keeps as large as it is for as long as
// the file is open: the next start rewrites the file and cuts the log, every committed row kept.
TEST(StoreOpen, WhatARunKilledMidWorkLeftIsGivenBackAtTheNextStart) {
    TempDir dir;
    const fs::path db = dir.path() / "bravon.db";
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto s = Store::open(db, {});
        if (!s) ::_exit(1);
        const Connection& c = s->conn();
        const std::string riga = "INSERT INTO big (x) VALUES (randomblob(4000))";
        bool ok = c.exec("CREATE TABLE big (x)").has_value();
        for (int i = 0; ok && i < 2000; ++i) ok = c.exec(riga).has_value();
        ok = ok && c.exec("DELETE FROM big WHERE rowid > 10");
        // Work that never commits, spilled into the log past the page cache.
        ok = ok && c.exec("BEGIN");
        for (int i = 0; ok && i < 6000; ++i) ok = c.exec(riga).has_value();
        if (!ok) ::_exit(1);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    fs::path wal = db;
    wal += "-wal";
    ASSERT_GT(fs::file_size(wal), 8u << 20);

    auto s = Store::open(db, {});
    ASSERT_TRUE(s) << s.error().message();
    const Connection& c = s->conn();
    EXPECT_EQ(fs::file_size(wal), 0u);
    EXPECT_EQ(int_of(c, "SELECT count(*) FROM big"), 10);
    EXPECT_LE(int_of(c, "PRAGMA freelist_count") * 10, int_of(c, "PRAGMA page_count"));
    EXPECT_LT(fs::file_size(db), 1u << 20);
}

// The mark beside the file while a store has it open: gone after a clean close, left by a run
// killed with the file open. The next opening that finds it checks the file before anything reads
// or writes it: a damaged one (here a leaf whose cell lies past the page, which nothing of the
// opening itself reads) is refused, "db/corrupt", saying to restore the last backup, and stays
// marked; the same file opened without the mark opens (the check is what refuses it).
TEST(StoreOpen, AFileLeftOpenIsCheckedBeforeAnythingReadsIt) {
    TempDir dir;
    const fs::path db = dir.path() / "bravon.db";
    const fs::path segno = store::segno_aperto(db);
    std::int64_t radice = 0;
    {
        auto s = Store::open(db, {});
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_TRUE(fs::exists(segno));
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(s->put("meta", {{"key", fmt::format("k{}", i)}, {"value", i}}));
        radice = int_of(s->conn(), "SELECT rootpage FROM sqlite_schema WHERE name = 'meta'");
    }
    EXPECT_FALSE(fs::exists(segno));
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto s = Store::open(db, {});
        ::raise(SIGKILL);
        ::_exit(s ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    ASSERT_TRUE(fs::exists(segno));
    {
        // The first cell pointer of the store's one leaf, past the page.
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((radice - 1) * 4096 + 8);
        f.write("\xFF\xF0", 2);
    }
    auto rifiutato = Store::open(db, {});
    ASSERT_FALSE(rifiutato);
    EXPECT_STREQ(rifiutato.error().code(), "db/corrupt");
    EXPECT_NE(rifiutato.error().message().find("quick_check"), std::string::npos)
        << rifiutato.error().message();
    EXPECT_NE(rifiutato.error().message().find("ripristina l'ultimo backup"), std::string::npos);
    EXPECT_TRUE(fs::exists(segno));
    fs::remove(segno);
    EXPECT_TRUE(Store::open(db, {}));
}

TEST(CopyPath, ExtensionReplacedOrAdded) {
    EXPECT_EQ(store::copy_path("/d/bravon.db", "db.bak-crm-", 3),
              fs::path("/d/bravon.db.bak-crm-3"));
    EXPECT_EQ(store::copy_path("/d/bravon.db", "db.bak-", -2), fs::path("/d/bravon.db.bak--2"));
    EXPECT_EQ(store::copy_path("/d/bravon", "db.bak-", -2), fs::path("/d/bravon.db.bak--2"));
    EXPECT_EQ(store::copy_path("/d/x.sqlite", "db.bak-crm-", 4), fs::path("/d/x.db.bak-crm-4"));
}

}  // namespace
