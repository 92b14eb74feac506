// The store's file layer: every connection of the process to one database file reads it through one
// shared memory map, which readers keep using while the writer commits, grows the file, shrinks it
// (a checkpoint after VACUUM) or while the file is replaced under the same name; a file cut or
// rewritten by another program under the map answers errors, never a signal, and the map is made
// again.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fixtures/temp_dir.hpp"
#include "store/open.hpp"
#include "store/shared_map.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using store::Store;
using store::sql::Connection;

using qvtest::TempDir;

std::int64_t int_of(const Connection& c, std::string_view sql) {
    auto v = c.scalar(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message());
    if (!v || !*v || !std::holds_alternative<std::int64_t>(**v)) return -999;
    return std::get<std::int64_t>(**v);
}

std::string text_of(const Connection& c, std::string_view sql) {
    auto v = c.scalar(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message());
    if (!v || !*v || !std::holds_alternative<std::string>(**v)) return "?";
    return std::get<std::string>(**v);
}

Store writer(const fs::path& p) {
    auto s = Store::open(p, {});
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return std::move(*s);
}

Store reader(const fs::path& p) {
    auto s = Store::open_reader(p);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return std::move(*s);
}

// Lines of the process's address space that map `p`.
int mappings_of(const fs::path& p) {
    std::ifstream maps("/proc/self/maps");
    const std::string name = fs::canonical(p).string();
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= name.size() && line.ends_with(name)) ++n;
    return n;
}

// The resident kilobytes of the process's maps of `p` (pages read through them).
std::int64_t resident_kib(const fs::path& p) {
    std::ifstream smaps("/proc/self/smaps");
    const std::string name = fs::canonical(p).string();
    std::int64_t kib = 0;
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.find('-') < line.find(' ') && line.find(':') > line.find(' '))
            inside = line.ends_with(name);
        else if (inside && line.starts_with("Rss:"))
            kib += std::stoll(line.substr(4));
    }
    return kib;
}

// `n` rows of about 1 KiB each in table t (created when missing), with ids from `first`.
void fill(const Connection& c, int first, int n) {
    ASSERT_TRUE(c.exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, body TEXT)"));
    ASSERT_TRUE(
        c.run("WITH RECURSIVE k(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM k WHERE i < ?2) "
              "INSERT INTO t SELECT i, printf('%.1000c', 'x') FROM k",
              {std::int64_t{first}, std::int64_t{first + n - 1}}));
}

// Reads every row of t in one read transaction: count and total length.
std::pair<std::int64_t, std::int64_t> scan(const Store& s) {
    return {int_of(s.conn(), "SELECT count(*) FROM t"),
            int_of(s.conn(), "SELECT sum(length(body)) FROM t")};
}

TEST(SharedMapTest, ConnectionsToOneFileShareOneMapUntilTheLastCloses) {
    TempDir dir;
    const fs::path db = dir.path() / "bravon.db";
    const auto before = store::shared_maps();
    {
        Store w = writer(db);
        fill(w.conn(), 1, 2000);
        ASSERT_TRUE(w.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));  // into the file itself
        Store a = reader(db);
        Store b = reader(db);
        Store c = reader(db);
        for (const Store* s : {&a, &b, &c})
            EXPECT_EQ(scan(*s), (std::pair<std::int64_t, std::int64_t>{2000, 2'000'000}));
        EXPECT_EQ(store::shared_maps(), before + 1);
        EXPECT_EQ(mappings_of(db), 1);
        EXPECT_GT(resident_kib(db), 1000);  // the rows were read through the map
        // A connection with the map turned off reads the file as before.
        ASSERT_TRUE(c.conn().exec("PRAGMA mmap_size=0"));
        EXPECT_EQ(scan(c).first, 2000);
    }
    EXPECT_EQ(store::shared_maps(), before);
    EXPECT_EQ(mappings_of(db), 0);
}

TEST(SharedMapTest, ReadersFollowTheWriterAsTheFileGrowsAndShrinks) {
    TempDir dir;
    const fs::path db = dir.path() / "bravon.db";
    Store w = writer(db);
    fill(w.conn(), 1, 3000);
    ASSERT_TRUE(w.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    Store r = reader(db);
    Store held = reader(db);
    EXPECT_EQ(scan(r).first, 3000);

    // Grown by the writer, checkpointed into the file: the new pages lie past the size first read.
    fill(w.conn(), 3001, 3000);
    ASSERT_TRUE(w.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    EXPECT_EQ(scan(r), (std::pair<std::int64_t, std::int64_t>{6000, 6'000'000}));

    // A reader inside a transaction keeps its snapshot while the writer empties and shrinks the
    // file: the checkpoint cannot cut the file below the pages that snapshot reads.
    ASSERT_TRUE(held.conn().exec("BEGIN"));
    EXPECT_EQ(scan(held).first, 6000);
    ASSERT_TRUE(w.conn().exec("DELETE FROM t WHERE id > 100"));
    ASSERT_TRUE(w.conn().exec("VACUUM"));
    ASSERT_TRUE(w.conn().exec("PRAGMA wal_checkpoint(PASSIVE)"));
    EXPECT_EQ(scan(held), (std::pair<std::int64_t, std::int64_t>{6000, 6'000'000}));
    ASSERT_TRUE(held.conn().exec("ROLLBACK"));

    ASSERT_TRUE(w.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    const auto shrunk = fs::file_size(db);
    EXPECT_LT(shrunk, 1'000'000u);
    for (const Store* s : {&r, &held})
        EXPECT_EQ(scan(*s), (std::pair<std::int64_t, std::int64_t>{100, 100'000}));

    // And grown again past where it once ended.
    fill(w.conn(), 101, 7000);
    ASSERT_TRUE(w.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    for (const Store* s : {&r, &held}) EXPECT_EQ(scan(*s).first, 7100);
    EXPECT_EQ(mappings_of(db), 1);
}

// Connections in the rollback-journal mode, which keeps no companion files under the name.
Connection mapped(const fs::path& p) {
    auto c = Connection::open(p.string());
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->exec(fmt::format("PRAGMA mmap_size={}", store::MMAP_SIZE_BYTES)));
    return std::move(*c);
}

TEST(SharedMapTest, AFileReplacedUnderItsNameGetsAMapOfItsOwn) {
    TempDir dir;
    const fs::path db = dir.path() / "bravon.db";
    const fs::path other = dir.path() / "other.db";
    const auto before = store::shared_maps();
    Connection old_file = mapped(db);
    fill(old_file, 1, 500);
    EXPECT_EQ(int_of(old_file, "SELECT count(*) FROM t"), 500);
    {
        Connection w = mapped(other);
        fill(w, 1, 50);
    }
    fs::rename(other, db);
    Connection new_file = mapped(db);
    EXPECT_EQ(int_of(new_file, "SELECT count(*) FROM t"), 50);
    EXPECT_EQ(int_of(old_file, "SELECT count(*) FROM t"), 500);
    EXPECT_EQ(store::shared_maps(), before + 2);
}

// The rows of t as another process counts them: SQLite's command-line tool opens the file, reads
// and closes it (where the last user of a file checkpoints it and deletes its write-ahead log).
// Answers -1 when the tool could not tell.
int counted_by_another_process(const fs::path& p) {
    const std::string command =
        fmt::format("sqlite3 -bail '{}' '.timeout 30000' 'SELECT count(*) FROM t;'", p.string());
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return -1;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    const int status = ::pclose(out);
    if (!read || status != 0) return -1;
    return std::atoi(line);
}

TEST(SharedMapTest, AnotherProcessSeesTheFileInUseWhileConnectionsComeAndGo) {
    TempDir dir;
    const fs::path db = dir.path() / "bravon.db";
    Store w = writer(db);
    fill(w.conn(), 1, 10);
    {
        Store gone = reader(db);
        EXPECT_EQ(scan(gone).first, 10);
    }
    Store r = reader(db);
    EXPECT_EQ(scan(r).first, 10);
    // Connections opened and closed beside the writer keep the process's locks on the file: the
    // other process is not its last user, so the log stays, and what the writer commits after it
    // is read by the next one.
    EXPECT_EQ(counted_by_another_process(db), 10);
    EXPECT_TRUE(fs::exists(fs::path(db.string() + "-wal")));
    fill(w.conn(), 11, 10);
    EXPECT_EQ(counted_by_another_process(db), 20);
    EXPECT_EQ(scan(r).first, 20);
}

// Overwrites `bytes` at `offset` of the file `p`.
void damage(const fs::path& p, std::streamoff offset, std::string_view bytes) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A damaged leaf as the file's last page: its first cell pointer set to the page's last byte, and
// that byte to 0xFF, the first byte of a length that goes on past the page. SQLite reads a few
// bytes past such a page before it finds the damage; past the file's last page there is no file
// under the map, and a read there ended the process (SIGBUS). The reading is done in a child, so
// that a crash is reported as a failure. The damage stops the file: the next call is answered,
// with the same refusal.
TEST(SharedMapTest, ADamagedLastPageReadsAsCorrupt) {
    TempDir dir;
    const fs::path db = dir.path() / "bravon.db";
    std::int64_t page = 0;
    {
        Store w = writer(db);
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(w.put(
                "meta", {{"key", fmt::format("k{:03}", i)}, {"value", std::string(200, 'v')}}));
        ASSERT_TRUE(w.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        page = int_of(w.conn(), "PRAGMA page_size");
    }
    const auto size = static_cast<std::streamoff>(fs::file_size(db));
    ASSERT_EQ(size % page, 0);
    const std::streamoff last = size - page;
    {
        std::ifstream f(db, std::ios::binary);
        f.seekg(last);
        const int kind = f.get();
        ASSERT_TRUE(kind == 0x0A || kind == 0x0D) << "the last page is no leaf: " << kind;
    }
    const char pointer[2] = {static_cast<char>((page - 1) >> 8),
                             static_cast<char>((page - 1) & 0xFF)};
    damage(db, last + 8, std::string_view(pointer, 2));
    damage(db, last + page - 1, "\xFF");

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 1;
        {
            Store r = reader(db);
            auto all = r.get_all("meta");
            if (!all && std::string_view(all.error().code()) == "db/corrupt") code = 0;
            // The process goes on: the next call is answered, refused as the file is stopped.
            auto next = r.conn().scalar("SELECT 1");
            if (next || std::string_view(next.error().code()) != "db/corrupt") code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- The file cut or rewritten by another program
// -------------------------------------------------

// The file's bytes.
std::string bytes_of(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Writes `bytes` over the file from its start and cuts it there: what `cp other.db bravon.db` does
// (the same file, opened with O_TRUNC and written).
void write_over(const fs::path& p, const std::string& bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The bytes of the process's maps of `p` that the file backs (a map whose pages past a cut were
// replaced by zeros backs fewer).
std::int64_t file_backed_bytes(const fs::path& p) {
    std::ifstream maps("/proc/self/maps");
    const std::string name = fs::canonical(p).string();
    std::int64_t n = 0;
    for (std::string line; std::getline(maps, line);) {
        if (!line.ends_with(name)) continue;
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        n += std::stoll(line.substr(dash + 1, space - dash - 1), nullptr, 16) -
             std::stoll(line.substr(0, dash), nullptr, 16);
    }
    return n;
}

// Runs `body` in a child process: its exit status, or 128 + the signal that ended it.
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether `r` failed as a damaged file does.
template <class R>
bool damaged(const R& r) {
    if (r) return false;
    const std::string_view code = r.error().code();
    return code == "db/corrupt" || code == "db/io";
}

// A file of about 3 MB whose rows are all in the file itself (checkpointed), with one commit in
// the log after it (the log's last commit gives the database's size, as in a running program).
void three_megabytes(const fs::path& db) {
    Store w = writer(db);
    fill(w.conn(), 1, 3000);
    ASSERT_TRUE(w.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    ASSERT_TRUE(w.conn().run("INSERT INTO t VALUES (0, 'x')"));
}

// Another program cuts the live file to 8 KiB, or writes another gym's database (smaller) over
// it, while a reader is halfway through a table it reads through the map: the read answers
// "db/corrupt" (or "db/io") when it meets a page past the new end, where the process ended with
// SIGBUS, and nothing of it is committed; the process goes on and answers, every later call with
// the file's stop, the file's bytes put back or not: nothing more is written into it. The next
// process reads every row as before. (The reads run in a child: a signal that ends it is a
// failure, not the end of the test program.)
TEST(SharedMapTest, AFileCutOrReplacedByAnotherProgramAnswersErrorsNotASignal) {
    TempDir dir;
    const fs::path other = dir.path() / "other.db";
    {
        Store o = writer(other);
        fill(o.conn(), 1, 3);
        ASSERT_TRUE(o.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> cut;
        bool rows_gone;  // every later read of t fails
    };
    const Case cases[] = {
        {"cut to 8 KiB", [](const fs::path& p) { fs::resize_file(p, 8192); }, true},
        {"another database written over it",
         [&](const fs::path& p) { write_over(p, bytes_of(other)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path db = dir.path() / fmt::format("bravon-{}.db", &c - cases);
        three_megabytes(db);
        const int status = in_child([&] {
            Store w = writer(db);
            Store r = reader(db);
            if (scan(r) != std::pair<std::int64_t, std::int64_t>{3001, 3'000'001}) return 10;
            if (!store::map_whole(db)) return 11;
            const std::string bytes = bytes_of(db);
            const auto faults = store::map_faults();

            auto halfway = r.conn().prepare("SELECT length(body) FROM t ORDER BY id");
            if (!halfway) return 12;
            for (int i = 0; i < 10; ++i)
                if (!halfway->step().value_or(false)) return 13;
            c.cut(db);
            for (;;) {
                auto row = halfway->step();
                if (damaged(row)) break;
                if (!row || !*row) return 20;  // the end of the rows, or another error
            }
            if (store::map_faults() == faults) return 21;  // the map met the cut
            if (store::map_whole(db) || file_backed_bytes(db) >= store::MMAP_SIZE_BYTES) return 22;
            halfway = {};
            // Stopped: every call of either connection is refused, before SQLite runs it.
            if (!store::fermo_di(db)) return 23;
            const auto fermo = [](const auto& r) {
                return !r && std::string_view(r.error().code()) == "db/corrupt";
            };
            if (!fermo(r.conn().scalar("SELECT 1")) || !fermo(w.conn().scalar("SELECT 1")))
                return 24;
            if (!fermo(w.conn().run("UPDATE t SET body = 'y' WHERE id = 2999"))) return 25;
            // The bytes put back: the process still writes nothing, also on a connection opened
            // afresh, until it starts again.
            write_over(db, bytes);
            if (!fermo(w.conn().run("INSERT INTO t VALUES (-1, '')"))) return 30;
            if (Store::open(db, {}) || Store::open_reader(db)) return 31;
            return 0;
        });
        EXPECT_EQ(status, 0) << (status > 128 ? "ended by signal " : "failed at ")
                             << (status > 128 ? status - 128 : status);
        // The next start: every row as it was, nothing of the writes refused.
        Store w = writer(db);
        EXPECT_EQ(scan(w), (std::pair<std::int64_t, std::int64_t>{3001, 3'000'001}));
        EXPECT_EQ(int_of(w.conn(), "SELECT count(*) FROM t WHERE body = 'y' OR id < 0"), 0);
        EXPECT_EQ(text_of(w.conn(), "PRAGMA integrity_check"), "ok");
    }
}

// A long text whose last page is the first page cut away: SQLite takes that page's zeros for the
// text's end (a page it cannot tell is wrong), so only the fault tells. The read answers an error
// rather than the text with zeros in it, and a write that carries the text along commits nothing,
// nor does any write after the bytes are put back; the next process finds the text whole.
TEST(SharedMapTest, ATextWhoseLastPageWasCutIsAnErrorNotZeros) {
    TempDir dir;
    const fs::path db = dir.path() / "bravon.db";
    std::int64_t page = 0, last_of_text = 0;
    {
        Store w = writer(db);
        page = int_of(w.conn(), "PRAGMA page_size");
        ASSERT_TRUE(w.conn().exec("CREATE TABLE lungo (id INTEGER PRIMARY KEY, n, body TEXT)"));
        // No free page to reuse: the text's pages are the ones its insert adds at the file's end.
        ASSERT_EQ(int_of(w.conn(), "PRAGMA freelist_count"), 0);
        ASSERT_TRUE(w.conn().run("INSERT INTO lungo VALUES (1, 0, printf('%.40000c', 'a'))"));
        last_of_text = int_of(w.conn(), "PRAGMA page_count");
        // Pages after the text's, so that its last one is handed out of the map.
        fill(w.conn(), 1, 100);
        ASSERT_TRUE(w.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        ASSERT_TRUE(w.conn().run("INSERT INTO t VALUES (0, 'x')"));
    }
    const int status = in_child([&] {
        Store w = writer(db);
        Store r = reader(db);
        if (int_of(r.conn(), "SELECT length(body) FROM lungo") != 40000) return 10;
        const std::string bytes = bytes_of(db);
        fs::resize_file(db, static_cast<std::uintmax_t>((last_of_text - 1) * page));
        if (!damaged(r.conn().scalar("SELECT body = printf('%.40000c', 'a') FROM lungo")))
            return 20;
        if (!damaged(w.conn().run("UPDATE lungo SET n = n + 1"))) return 21;
        write_over(db, bytes);
        if (!damaged(w.conn().run("INSERT INTO t VALUES (-1, '')"))) return 30;
        return 0;
    });
    EXPECT_EQ(status, 0) << (status > 128 ? "ended by signal " : "failed at ")
                         << (status > 128 ? status - 128 : status);
    Store w = writer(db);
    EXPECT_EQ(int_of(w.conn(), "SELECT n FROM lungo WHERE body = printf('%.40000c', 'a')"), 0);
    EXPECT_EQ(int_of(w.conn(), "SELECT count(*) FROM t WHERE id < 0"), 0);
}

// Readers on four threads, each on its own connection, scan the file again and again while
// another program cuts it, then puts its bytes back: every answer is the whole table or an error,
// no thread is ended by a signal, and from the cut on every answer is an error, the bytes put back
// or not, and the writer's insert is refused. The next process reads the whole table.
TEST(SharedMapTest, ReadersOnManyThreadsMeetACutFileWithErrorsOnly) {
    TempDir dir;
    const fs::path db = dir.path() / "bravon.db";
    three_megabytes(db);
    const int status = in_child([&] {
        Store w = writer(db);
        std::vector<Store> readers;
        for (int i = 0; i < 4; ++i) readers.push_back(reader(db));
        const std::string bytes = bytes_of(db);
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0}, errors{0}, whole{0}, whole_after{0};
        std::vector<std::thread> threads;
        for (auto& r : readers)
            threads.emplace_back([&] {
                while (!stop.load()) {
                    // Whole answers of scans that began after the stop was declared.
                    const bool after = store::fermo_di(db).has_value();
                    auto v = r.conn().scalar("SELECT sum(length(body)) FROM t");
                    if (!v)
                        ++(damaged(v) ? errors : wrong);
                    else if (*v && std::get<std::int64_t>(**v) == 3'000'001)
                        ++(after ? whole_after : whole);
                    else
                        ++wrong;
                }
            });
        const auto seen = [&](std::atomic<int>& n) {
            const int before = n.load();
            for (int i = 0; i < 3000 && n.load() < before + 8; ++i) ::usleep(10'000);
            return n.load() >= before + 8;
        };
        bool ok = seen(whole);
        fs::resize_file(db, 8192);
        ok = ok && seen(errors);
        write_over(db, bytes);
        ok = ok && seen(errors);
        ok = ok && damaged(w.conn().run("INSERT INTO t VALUES (-1, '')"));
        stop.store(true);
        for (auto& t : threads) t.join();
        if (!ok) return 10;
        if (wrong.load() != 0) return 11;
        if (whole_after.load() != 0) return 12;
        if (!store::fermo_di(db)) return 13;
        return 0;
    });
    EXPECT_EQ(status, 0) << (status > 128 ? "ended by signal " : "failed at ")
                         << (status > 128 ? status - 128 : status);
    Store w = writer(db);
    EXPECT_EQ(scan(w), (std::pair<std::int64_t, std::int64_t>{3001, 3'000'001}));
}

}  // namespace
