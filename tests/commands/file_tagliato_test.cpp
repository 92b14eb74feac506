// The database's files cut or replaced by another program under the running core, through the
// page's commands: the calls that meet the cut answer "db/corrupt" and the process goes on; nothing
// is written into a file that is not whole, or not the database's own; once the file's bytes are
// back, the same slot reads and writes again, every write answered ok in it.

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

#include "commands/fixture.hpp"
#include "store/checkpoint.hpp"
#include "store/file_locks.hpp"
#include "store/shared_map.hpp"

namespace {

namespace fs = std::filesystem;
using commands::Json;
using qvtest::Caller;

std::string bytes_of(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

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

// The sqlite3 tool on the database, as a person runs it beside the program: what it prints.
std::string strumento(const fs::path& db, const std::string& sql) {
    int tubo[2];
    if (::pipe(tubo) != 0) return "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(tubo[1], STDOUT_FILENO);
        ::dup2(tubo[1], STDERR_FILENO);
        ::close(tubo[0]);
        ::close(tubo[1]);
        ::execlp("sqlite3", "sqlite3", "-cmd", ".timeout 5000", db.c_str(), sql.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(tubo[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(tubo[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(tubo[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The log's checkpoint lock on the shared-memory file, held through a description of its own as
// another process would hold it (waiting for a checkpoint running now): no checkpoint of the core
// runs while it lives, so the file's bytes read meanwhile are what the file holds at the cut.
class FermaCheckpoint {
  public:
    explicit FermaCheckpoint(const fs::path& db)
        : fd_(::open((db.string() + "-shm").c_str(), O_RDWR | O_CLOEXEC)) {
        struct flock f {};
        f.l_type = F_WRLCK;
        f.l_whence = SEEK_SET;
        f.l_start = store::locks::SHM_BASE + 1;
        f.l_len = 1;
        tenuto_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLKW, &f) == 0;
    }
    ~FermaCheckpoint() {
        if (fd_ >= 0) ::close(fd_);  // the lock goes with the description
    }
    bool tenuto() const { return tenuto_; }

  private:
    int fd_;
    bool tenuto_ = false;
};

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

// Pages of the file that are zeros from end to end.
int pagine_di_zeri(const fs::path& db) {
    const std::string b = bytes_of(db);
    if (b.size() < 100) return -1;
    const std::size_t misura =
        (static_cast<unsigned char>(b[16]) << 8) | static_cast<unsigned char>(b[17]);
    const std::size_t p = misura == 1 ? 65536 : misura;
    int zeri = 0;
    for (std::size_t da = 0; da + p <= b.size(); da += p)
        if (b.find_first_not_of('\0', da) >= da + p) ++zeri;
    return zeri;
}

// Writers and readers going round on the slot until told to stop: the writers put athletes under
// keys of their own and keep those answered ok; the readers read all of them.
class Banco {
  public:
    Banco(Caller& c, int scrittori, int lettori) {
        for (int w = 0; w < scrittori; ++w)
            fili_.emplace_back([this, &c, w] {
                for (int i = 0; !basta_; ++i) {
                    const std::string chiave = fmt::format("w{}-{:05}", w, i);
                    const auto r = c.call(
                        "db_put",
                        Json{{"store", "athletes"},
                             {"doc", {{"vaultId", chiave}, {"note", std::string(3000, 'n')}}}});
                    if (r.ok) {
                        std::lock_guard l(m_);
                        ok_.insert(chiave);
                    }
                    ++tentativi_;
                }
            });
        for (int r = 0; r < lettori; ++r)
            fili_.emplace_back([this, &c] {
                while (!basta_) (void)c.call("db_get_all", Json{{"store", "athletes"}});
            });
    }
    ~Banco() { ferma(); }
    void ferma() {
        basta_ = true;
        for (auto& f : fili_)
            if (f.joinable()) f.join();
    }
    int tentativi() const { return tentativi_; }
    std::size_t ok() const {
        std::lock_guard l(m_);
        return ok_.size();
    }
    std::set<std::string> scritte() const {
        std::lock_guard l(m_);
        return ok_;
    }
    // Waits until `vero()` holds, for at most a minute (a fault of the program past it).
    static bool attendi(const std::function<bool()>& vero) {
        const auto fine = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!vero()) {
            if (std::chrono::steady_clock::now() > fine) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    mutable std::mutex m_;
    std::set<std::string> ok_;
    std::atomic<int> tentativi_ = 0;
    std::atomic<bool> basta_ = false;
    std::vector<std::thread> fili_;
};

// The athletes' keys the slot reads.
std::set<std::string> atleti(Caller& c) {
    std::set<std::string> out;
    const auto r = c.call("db_get_all", Json{{"store", "athletes"}});
    if (r.ok)
        for (const auto& a : r.value) out.insert(a.value("vaultId", ""));
    return out;
}

TEST(FileTagliato, TheCoreAnswersAnErrorAndGoesOn) {
    qvtest::TempDir dir;
    const fs::path db = dir / "bravon.db";
    in_un_figlio([&] {
        Caller c(commands::apri_db(false, db), postazioni::Locale{});
        // About 3 MB of documents in the file itself, and a commit in the log after them.
        if (!c.call("db_tx", Json{{"store", "entries"}, {"ops", note(3000, 1000)}}).ok) return 10;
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
    });
}

// The shared-memory file (the log's index) cut to nothing, again and again, under a writer and
// four readers: the calls across a cut answer errors, the process goes on, the file is grown back
// where every process shares it, and the sqlite3 tool beside the core reads what the core wrote
// and the core what the tool wrote: one view of the log for both, every write answered ok there.
TEST(FileTagliato, TheSharedMemoryCutIsAnErrorAndTheLogStaysOneForEveryProcess) {
    qvtest::TempDir dir;
    const fs::path db = dir / "bravon.db";
    const fs::path shm = db.string() + "-shm";
    in_un_figlio([&] {
        Caller c(commands::apri_db(false, db), postazioni::Locale{});
        if (!c.call("db_put", Json{{"store", "athletes"}, {"doc", {{"vaultId", "primo"}}}}).ok)
            return 10;
        Banco banco(c, 1, 4);
        for (int taglio = 0; taglio < 5; ++taglio) {
            const int prima = banco.tentativi();
            if (!Banco::attendi([&] { return banco.tentativi() >= prima + 20; })) return 11;
            if (::truncate(shm.c_str(), 0) != 0) return 12;
        }
        const std::size_t dopo = banco.ok();
        if (!Banco::attendi([&] { return banco.ok() > dopo + 20; })) return 13;
        banco.ferma();
        std::set<std::string> attesi = banco.scritte();
        attesi.insert("primo");
        if (atleti(c) != attesi) return 20;
        if (store::map_faults() == 0) return 21;  // the cuts were met

        // The tool reads what the core wrote, and the core what the tool wrote.
        if (strumento(db, "SELECT count(*) FROM athletes;") != std::to_string(attesi.size()))
            return 30;
        if (!strumento(
                 db, R"(INSERT INTO meta (key, doc) VALUES ('strumento', '{"key":"strumento"}');)")
                 .empty())
            return 31;
        const auto letto = c.call("db_get", Json{{"store", "meta"}, {"key", "strumento"}});
        if (!letto.ok || !letto.value.is_object() || letto.value.value("key", "") != "strumento")
            return 32;
        if (!c.call("db_put", Json{{"store", "athletes"}, {"doc", {{"vaultId", "ultimo"}}}}).ok)
            return 33;
        if (strumento(db, "SELECT count(*) FROM athletes;") != std::to_string(attesi.size() + 1))
            return 34;
        if (strumento(db, "PRAGMA integrity_check;") != "ok") return 35;
        return 0;
    });
}

// The database file cut to nothing while writers and readers run, its bytes put back afterwards as
// `cp` puts them: nothing is written into the cut file (the commits are refused, "db/corrupt", and
// no checkpoint copies the log into it), and once the bytes are back the same slot writes again by
// itself, with every write answered ok there, the file whole and no page of zeros in it. The log
// holds most of the database at the cut (no checkpoint ran since the documents were written), so
// that SQLite's own check (a file shorter than the database less what the log holds) lets a
// checkpoint into the cut file through.
TEST(FileTagliato, AFileCutUnderWritersLosesNoWriteOnceItsBytesAreBack) {
    qvtest::TempDir dir;
    const fs::path db = dir / "bravon.db";
    in_un_figlio([&] {
        std::set<std::string> scritte;
        auto c = std::make_unique<Caller>(commands::apri_db(false, db), postazioni::Locale{});
        std::optional<FermaCheckpoint> fermo(db);
        if (!fermo->tenuto()) return 10;
        if (!c->call("db_tx", Json{{"store", "entries"}, {"ops", note(2000, 2000)}}).ok) return 11;
        Banco banco(*c, 2, 2);
        if (!Banco::attendi([&] { return banco.ok() >= 200; })) return 12;
        const std::string bytes = bytes_of(db);
        if (::truncate(db.c_str(), 0) != 0) return 14;
        fermo.reset();
        // The writers go on against the cut file, long enough for the log to pass the length at
        // which a commit empties it, several times over.
        const int al_taglio = banco.tentativi();
        if (!Banco::attendi([&] { return banco.tentativi() >= al_taglio + 1500; })) return 20;
        const auto rifiutato = checkpoint(*c, store::Svuota::passivo);
        if (!rifiutato.file_guasto || rifiutato.eseguito) return 21;
        if (fs::file_size(db) != 0) return 22;  // nothing was written into it

        std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
        const std::size_t al_ritorno = banco.ok();
        if (!Banco::attendi([&] { return banco.ok() >= al_ritorno + 50; })) return 30;
        banco.ferma();

        scritte = banco.scritte();
        const std::set<std::string> lette = atleti(*c);
        for (const auto& k : scritte)
            if (!lette.contains(k)) return 40;
        if (c->call("db_get_all", Json{{"store", "entries"}}).value.size() != 2000) return 41;
        if (!checkpoint(*c, store::Svuota::tutto).tagliato()) return 42;
        if (strumento(db, "PRAGMA integrity_check;") != "ok") return 43;
        if (pagine_di_zeri(db) != 0) return 44;

        // The next start reads it all.
        c.reset();
        Caller dopo(commands::apri_db(false, db), postazioni::Locale{});
        if (dopo.call("db_get_all", Json{{"store", "entries"}}).value.size() != 2000) return 50;
        const std::set<std::string> riaperte = atleti(dopo);
        for (const auto& k : scritte)
            if (!riaperte.contains(k)) return 51;
        return 0;
    });
}

// Another database copied over the file in place (as `cp` does, the same inode): the next write is
// refused, "db/corrupt", and nothing is written into the other file, by a commit or a checkpoint;
// once the database's own bytes are back it writes again. Checkpoints of the sqlite3 tool beside
// the core are no replacement: the core goes on writing after each.
TEST(FileTagliato, AnotherDatabaseOverTheFileIsNeverWrittenUntilItsOwnIsBack) {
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
        if (strumento(db, "PRAGMA wal_checkpoint(TRUNCATE);").rfind("0|", 0) != 0) return 12;
        if (!metti("dopo-truncate").ok) return 13;
        // Also when the core had emptied the log itself and then grown the database (its page 1
        // in the log), which the tool's checkpoint copies before starting the log again.
        if (!checkpoint(c, store::Svuota::tutto).tagliato()) return 16;
        if (!c.call("db_put",
                    Json{{"store", "athletes"},
                         {"doc", {{"vaultId", "cresce"}, {"note", std::string(40000, 'c')}}}})
                 .ok)
            return 17;
        if (strumento(db, "PRAGMA wal_checkpoint(TRUNCATE);").rfind("0|", 0) != 0) return 18;
        if (!metti("dopo-il-secondo").ok) return 19;
        for (int i = 0; i < 30; ++i)
            if (!metti(fmt::format("p{}", i)).ok) return 14;
        (void)strumento(db, "PRAGMA wal_checkpoint(PASSIVE);");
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
        if (!Banco::attendi([&] { return metti("di-nuovo").ok; })) return 30;
        const auto lette = atleti(c);
        if (lette.contains("nella-altra") || !lette.contains("di-nuovo") ||
            !lette.contains("dopo-passive") || lette.size() != 30 + 30 + 5)
            return 31;
        if (!checkpoint(c, store::Svuota::tutto).tagliato()) return 32;
        if (strumento(db, "PRAGMA integrity_check;") != "ok") return 33;
        return 0;
    });
}

}  // namespace
