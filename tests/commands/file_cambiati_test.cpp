// Another program changes the database's files under the running core, with real processes: the
// core is the test bridge (build/qv-ipc-bridge: the application's start-up without the window, on a
// data folder of the test's), called over HTTP by writers and a reader on threads of the test; the
// test is the other program (truncate, a copy put back as cp puts it, SQLite's command-line shell).
// Each case counts the writes the core answered ok and those it refused, kills it (SIGKILL),
// starts it again on the same folder, and checks that every write answered ok is read by the
// restarted core and counted by the shell, and that the file passes integrity_check. Before, the
// core went on answering writes ok that were lost (thousands of them), and the files failed the
// check. Skipped where the build has no bridge (the sanitizer build).

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/sqlite_beside.hpp"
#include "fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using qvtest::bytes_of;
using qvtest::FermaCheckpoint;
using qvtest::sqlite3_shell;

fs::path ponte_exe() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path().parent_path() / "qv-ipc-bridge";
}

// What `cp other bravon.db` does: the same file, opened with O_TRUNC and written.
bool write_over(const fs::path& p, const std::string& bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

// One call's answer.
struct Risposta {
    bool ok = false;
    Json value;         // the result, or the {code, message} of a refusal
    bool rete = false;  // no answer at all (the connection failed)
    std::string code() const { return !ok && value.is_object() ? value.value("code", "") : ""; }
};

// The core: the bridge on the test's folders, its standard error in ponte.log.
class Ponte {
  public:
    Ponte(const fs::path& exe, const fs::path& casa) : casa_(casa) {
        for (const char* d : {"home", "data", "config", "cache"}) fs::create_directories(casa / d);
        int tubo[2];
        if (::pipe(tubo) != 0) return;
        const std::string home = (casa / "home").string(), data = (casa / "data").string(),
                          config = (casa / "config").string(), cache = (casa / "cache").string(),
                          log = (casa / "ponte.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            ::setenv("QV_AGGIORNAMENTI_BASE", "http://127.0.0.1:9/", 1);
            const int diario = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(tubo[1], STDOUT_FILENO);
            ::dup2(diario, STDERR_FILENO);
            ::close(tubo[0]);
            ::execl(exe.c_str(), "qv-ipc-bridge", "--port", "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(tubo[1]);
        // The first line is the port, written once the database is open.
        std::string riga;
        char c = 0;
        while (::read(tubo[0], &c, 1) == 1 && c != '\n') riga += c;
        ::close(tubo[0]);
        porta_ = static_cast<std::uint16_t>(std::atoi(riga.c_str()));
    }
    ~Ponte() { uccidi(); }
    Ponte(const Ponte&) = delete;
    Ponte& operator=(const Ponte&) = delete;

    std::uint16_t porta() const { return porta_; }
    fs::path db() const { return casa_ / "data" / "quorvi-bravon" / "bravon.db"; }
    std::string diario() const { return bytes_of(casa_ / "ponte.log"); }
    void uccidi() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // One command, on a connection of its own, answered within a minute.
    Risposta chiama(const std::string& cmd, const Json& args) const {
        Risposta r;
        r.rete = true;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return r;
        const timeval attesa{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &attesa, sizeof attesa);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(porta_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string corpo = Json{{"cmd", cmd}, {"args", args}}.dump();
        const std::string richiesta = fmt::format(
            "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
            "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            porta_, corpo.size(), corpo);
        std::string risposta;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, richiesta.data(), richiesta.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(richiesta.size())) {
            char buf[65536];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) risposta.append(buf, n);
        }
        ::close(fd);
        const auto testa = risposta.find("\r\n\r\n");
        if (testa == std::string::npos) return r;
        const Json busta = Json::parse(risposta.substr(testa + 4), nullptr, false);
        if (!busta.is_object()) return r;
        r.rete = false;
        r.ok = busta.contains("ok");
        r.value = r.ok ? busta["ok"] : busta.value("error", Json());
        return r;
    }

  private:
    fs::path casa_;
    pid_t pid_ = -1;
    std::uint16_t porta_ = 0;
};

// Waits until `vero()` holds, for at most two minutes (a fault of the program past it).
bool attendi(const std::function<bool()>& vero) {
    const auto fine = std::chrono::steady_clock::now() + 2min;
    while (!vero()) {
        if (std::chrono::steady_clock::now() > fine) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// About 2 MB of entries in one batch, for the reader to read through the database file.
Json voci() {
    Json ops = Json::array();
    for (int i = 0; i < 1000; ++i)
        ops.push_back({{"op", "put"},
                       {"doc",
                        {{"key", fmt::format("a1::note::{:04}", i)},
                         {"vaultId", "a1"},
                         {"text", std::string(2000, 'x')}}}});
    return Json{{"store", "entries"}, {"ops", std::move(ops)}};
}

// Writers putting athletes under keys of their own and a reader reading every entry, against the
// core until told to stop. What each write was answered is kept.
class Banco {
  public:
    Banco(const Ponte& p, int scrittori) {
        for (int w = 0; w < scrittori; ++w)
            fili_.emplace_back([this, &p, w] {
                for (int i = 0; !basta_; ++i) {
                    const std::string chiave = fmt::format("w{}-{:05}", w, i);
                    const Risposta r = p.chiama(
                        "db_put",
                        Json{{"store", "athletes"},
                             {"doc", {{"vaultId", chiave}, {"note", std::string(1000, 'n')}}}});
                    std::lock_guard l(m_);
                    if (r.ok)
                        ok_.insert(chiave);
                    else
                        rifiuti_[r.rete ? "rete" : r.code()]++;
                    ++tentativi_;
                }
            });
        fili_.emplace_back([this, &p] {
            while (!basta_) (void)p.chiama("db_get_all", Json{{"store", "entries"}});
        });
    }
    ~Banco() { ferma(); }
    void ferma() {
        basta_ = true;
        for (auto& f : fili_)
            if (f.joinable()) f.join();
    }
    int tentativi() const {
        std::lock_guard l(m_);
        return tentativi_;
    }
    std::size_t ok() const {
        std::lock_guard l(m_);
        return ok_.size();
    }
    std::set<std::string> scritte() const {
        std::lock_guard l(m_);
        return ok_;
    }
    std::map<std::string, int> rifiuti() const {
        std::lock_guard l(m_);
        return rifiuti_;
    }
    // The writes refused as the stopped database refuses them.
    int fermate() const {
        std::lock_guard l(m_);
        auto it = rifiuti_.find("db/corrupt");
        return it == rifiuti_.end() ? 0 : it->second;
    }

  private:
    mutable std::mutex m_;
    std::set<std::string> ok_;
    std::map<std::string, int> rifiuti_;
    int tentativi_ = 0;
    std::atomic<bool> basta_ = false;
    std::vector<std::thread> fili_;
};

// The athletes' keys the core reads.
std::optional<std::set<std::string>> atleti(const Ponte& p) {
    const Risposta r = p.chiama("db_get_all", Json{{"store", "athletes"}});
    if (!r.ok || !r.value.is_array()) return std::nullopt;
    std::set<std::string> out;
    for (const auto& a : r.value) out.insert(a.value("vaultId", ""));
    return out;
}

class FileCambiati : public ::testing::Test {
  protected:
    void SetUp() override {
        exe_ = ponte_exe();
        if (!fs::exists(exe_)) GTEST_SKIP() << "no qv-ipc-bridge beside the tests: " << exe_;
    }

    // The core started again on the folder after the kill: every write answered ok is there, the
    // shell counts what the core reads, and the file is whole.
    void dopo_il_riavvio(const std::set<std::string>& scritte) {
        Ponte dopo(exe_, casa_.path());
        ASSERT_NE(dopo.porta(), 0) << dopo.diario();
        const auto lette = atleti(dopo);
        ASSERT_TRUE(lette) << dopo.diario();
        std::size_t perse = 0;
        for (const auto& k : scritte) perse += !lette->contains(k);
        EXPECT_EQ(perse, 0u) << "of " << scritte.size() << " writes answered ok";
        EXPECT_EQ(sqlite3_shell(dopo.db(), "SELECT count(*) FROM athletes;"),
                  std::to_string(lette->size()));
        EXPECT_EQ(sqlite3_shell(dopo.db(), "PRAGMA integrity_check;"), "ok");
        // The core writes again.
        EXPECT_TRUE(
            dopo.chiama("db_put", Json{{"store", "athletes"}, {"doc", {{"vaultId", "z"}}}}).ok);
    }

    fs::path exe_;
    qvtest::TempDir casa_;
};

// ---- bravon.db cut, and its bytes put back -----------------------------------------------------

struct Taglio {
    const char* nome;
    std::function<std::uintmax_t(std::uintmax_t)> a;  // the length it is cut to, from its own
};

class DatabaseTagliato : public FileCambiati, public ::testing::WithParamInterface<Taglio> {};

// Under three writers and a reader, another program cuts bravon.db and then puts its bytes back
// (with no checkpoint of the core in between, as the copy was read, so the bytes are the file's
// own): from the first call that meets the cut every write is refused, "db/corrupt", also after
// the bytes are back, and nothing answered ok is lost. Before, writes went on being answered ok
// while the file was 0 bytes long, and none of them was there after a restart.
TEST_P(DatabaseTagliato, UnderWritersAndAReaderNothingAnsweredOkIsLost) {
    const Taglio t = GetParam();
    std::set<std::string> scritte;
    {
        Ponte p(exe_, casa_.path());
        ASSERT_NE(p.porta(), 0) << p.diario();
        ASSERT_TRUE(p.chiama("db_tx", voci()).ok);
        Banco banco(p, 3);
        ASSERT_TRUE(attendi([&] { return banco.ok() >= 150; }));
        {
            FermaCheckpoint fermo(p.db());
            ASSERT_TRUE(fermo.tenuto());
            const std::string bytes = bytes_of(p.db());
            fs::resize_file(p.db(), t.a(bytes.size()));
            // The core meets the cut (a commit's look, a read past the new end).
            ASSERT_TRUE(attendi([&] { return banco.fermate() > 0; })) << p.diario();
            ASSERT_TRUE(write_over(p.db(), bytes));
        }
        const int dopo = banco.tentativi();
        ASSERT_TRUE(attendi([&] { return banco.tentativi() >= dopo + 60; }));
        const std::size_t ok_al_ritorno = banco.ok();
        ASSERT_TRUE(attendi([&] { return banco.tentativi() >= dopo + 120; }));
        banco.ferma();
        // Stopped until the restart: nothing more answered ok with the bytes back.
        EXPECT_EQ(banco.ok(), ok_al_ritorno);
        EXPECT_FALSE(p.chiama("db_is_empty", Json::object()).ok);
        EXPECT_NE(p.diario().find("database fermato"), std::string::npos) << p.diario();
        scritte = banco.scritte();
    }
    dopo_il_riavvio(scritte);
}

INSTANTIATE_TEST_SUITE_P(
    File, DatabaseTagliato,
    ::testing::Values(Taglio{"ANothing", [](std::uintmax_t) { return std::uintmax_t{0}; }},
                      Taglio{"AtFourKiB", [](std::uintmax_t) { return std::uintmax_t{4096}; }},
                      Taglio{"InHalf", [](std::uintmax_t n) { return n / 2; }}),
    [](const auto& info) { return std::string(info.param.nome); });

// ---- bravon.db-shm cut to any length ------------------------------------------------------------

class IndiceTagliato : public FileCambiati, public ::testing::WithParamInterface<off_t> {};

// With the core alone, another program cuts the log's index (-shm) to nothing or to part of it:
// the core reads nothing through the cut region for a transaction it would commit (each lock it
// takes looks at the file's length first, and a page read past the end is a fault): from the cut
// on every write is refused, and at the restart SQLite rebuilds the index from the log: nothing
// answered ok is lost, the file whole. Before, the index's zeros were taken for a log without the
// pages, the core wrote pages from that view (integrity_check: "row missing from index", "2nd
// reference to page"), and thousands of writes answered ok were lost.
TEST_P(IndiceTagliato, NoWriteIsMadeFromTheCutIndexAndNothingAnsweredOkIsLost) {
    std::set<std::string> scritte;
    {
        Ponte p(exe_, casa_.path());
        ASSERT_NE(p.porta(), 0) << p.diario();
        ASSERT_TRUE(p.chiama("db_tx", voci()).ok);
        Banco banco(p, 3);
        ASSERT_TRUE(attendi([&] { return banco.ok() >= 150; }));
        ASSERT_EQ(::truncate((p.db().string() + "-shm").c_str(), GetParam()), 0);
        ASSERT_TRUE(attendi([&] { return banco.fermate() > 0; })) << p.diario();
        const std::size_t al_fermo = banco.ok();
        const int dopo = banco.tentativi();
        ASSERT_TRUE(attendi([&] { return banco.tentativi() >= dopo + 60; }));
        banco.ferma();
        // A write in flight at the stop may still have been answered ok; none after.
        EXPECT_LE(banco.ok(), al_fermo + 3);
        EXPECT_NE(p.diario().find("bravon.db-shm"), std::string::npos) << p.diario();
        scritte = banco.scritte();
    }
    dopo_il_riavvio(scritte);
}

INSTANTIATE_TEST_SUITE_P(File, IndiceTagliato, ::testing::Values(0, 4096, 16384, 32767),
                         [](const auto& info) { return fmt::format("To{}", info.param); });

// ---- bravon.db-wal cut --------------------------------------------------------------------------

// Another program cuts the log (-wal) to nothing: every write after it is refused (the log is
// shorter than its index says), where before 20 creates were answered ok and none of them, nor
// the 20 before the cut, were there after a kill. What the log alone held at the cut is gone with
// it; what the shell's checkpoint had copied into the file is there.
TEST_F(FileCambiati, TheLogCutToNothingRefusesEveryWriteAfterIt) {
    std::set<std::string> nel_file, nel_log;
    int rifiutate = 0;
    {
        Ponte p(exe_, casa_.path());
        ASSERT_NE(p.porta(), 0) << p.diario();
        const auto metti = [&](const std::string& k) {
            return p.chiama("db_put",
                            Json{{"store", "athletes"},
                                 {"doc", {{"vaultId", k}, {"note", std::string(500, 'n')}}}});
        };
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(metti(fmt::format("a{:02}", i)).ok);
            nel_file.insert(fmt::format("a{:02}", i));
        }
        // Copied into the file, the log kept (not started again: nothing written since).
        ASSERT_EQ(sqlite3_shell(p.db(), "PRAGMA wal_checkpoint(PASSIVE);").rfind("0|", 0), 0u);
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(metti(fmt::format("b{:02}", i)).ok);
            nel_log.insert(fmt::format("b{:02}", i));
        }
        ASSERT_EQ(::truncate((p.db().string() + "-wal").c_str(), 0), 0);
        for (int i = 0; i < 20; ++i) {
            const Risposta r = metti(fmt::format("c{:02}", i));
            EXPECT_FALSE(r.ok) << i;
            rifiutate += r.code() == "db/corrupt";
        }
        EXPECT_NE(p.diario().find("bravon.db-wal"), std::string::npos) << p.diario();
    }
    EXPECT_EQ(rifiutate, 20);
    Ponte dopo(exe_, casa_.path());
    const auto lette = atleti(dopo);
    ASSERT_TRUE(lette) << dopo.diario();
    for (const auto& k : nel_file) EXPECT_TRUE(lette->contains(k)) << k;
    for (const auto& k : *lette) EXPECT_FALSE(k.starts_with("c")) << k;
    EXPECT_EQ(sqlite3_shell(dopo.db(), "SELECT count(*) FROM athletes;"),
              std::to_string(lette->size()));
    EXPECT_EQ(sqlite3_shell(dopo.db(), "PRAGMA integrity_check;"), "ok");
}

// ---- An earlier copy of bravon.db put back, its page 1 the same --------------------------------

// A copy of the live file made by another program, put back after the documents were updated in
// place and another program's checkpoint (the shell's) copied them into the file, once its page 1
// and its length are the file's again (in WAL mode page 1 changes only with the page count, the
// free list or the schema); but the last page that checkpoint copied is not: the core refuses the
// next write,
// "db/corrupt", and every document is at the version last answered ok after the restart. Before,
// writes went on from the copy's older pages, and documents on the pages they rewrote went back
// to their old version.
TEST_F(FileCambiati, AnEarlierCopyWithTheSamePageOneIsNotWrittenFrom) {
    constexpr int N = 400;
    const auto doc = [](int i, int v) {
        return Json{{"key", fmt::format("m{:03}", i)}, {"v", v}, {"pad", std::string(300, 'p')}};
    };
    int rifiutate = 0;
    {
        Ponte p(exe_, casa_.path());
        ASSERT_NE(p.porta(), 0) << p.diario();
        Json ops = Json::array();
        for (int i = 0; i < N; ++i) ops.push_back({{"op", "put"}, {"doc", doc(i, 0)}});
        ASSERT_TRUE(p.chiama("db_tx", Json{{"store", "meta"}, {"ops", ops}}).ok);
        const auto aggiorna = [&](int v) {
            for (int i = 0; i < N; ++i)
                if (!p.chiama("db_put", Json{{"store", "meta"}, {"doc", doc(i, v)}}).ok)
                    return false;
            return true;
        };
        // Once replaced, the documents' pages hold them as every later replacement does.
        ASSERT_TRUE(aggiorna(1));
        ASSERT_EQ(sqlite3_shell(p.db(), "PRAGMA wal_checkpoint(TRUNCATE);").rfind("0|", 0), 0u);
        std::string copia = bytes_of(p.db());
        {
            // No checkpoint of the core meanwhile: what changed since the copy stays in the log
            // (a checkpoint of the core, and the log started again after it, would leave some of
            // it in the file alone, and the copy put back would take it away: no look can bring
            // back what another program deleted).
            FermaCheckpoint fermo(p.db());
            ASSERT_TRUE(fermo.tenuto());
            ASSERT_TRUE(aggiorna(2));
        }
        ASSERT_EQ(sqlite3_shell(p.db(), "PRAGMA wal_checkpoint(PASSIVE);").rfind("0|", 0), 0u);
        const std::string ora = bytes_of(p.db());
        // The copy as it is once page 1 and the length match the file again (the other program
        // waited for that): page 1 and the pages added since are the file's, the rest the copy's.
        const std::size_t pagina = 4096;
        ASSERT_GE(ora.size(), copia.size());
        copia.replace(0, pagina, ora, 0, pagina);
        copia += ora.substr(copia.size());
        ASSERT_NE(ora, copia);
        ASSERT_TRUE(write_over(p.db(), copia));
        // A tenth of the documents updated again: refused, every one.
        for (int i = 0; i < N; i += 10) {
            const Risposta r = p.chiama("db_put", Json{{"store", "meta"}, {"doc", doc(i, 3)}});
            EXPECT_FALSE(r.ok) << i;
            rifiutate += r.code() == "db/corrupt";
        }
        EXPECT_NE(p.diario().find("database fermato"), std::string::npos) << p.diario();
    }
    EXPECT_EQ(rifiutate, N / 10);
    Ponte dopo(exe_, casa_.path());
    const Risposta tutti = dopo.chiama("db_get_all", Json{{"store", "meta"}});
    ASSERT_TRUE(tutti.ok) << tutti.value.dump() << dopo.diario();
    int ultima = 0, altre = 0;
    for (const auto& d : tutti.value) {
        if (!d.value("key", "").starts_with("m")) continue;
        (d.value("v", -1) == 2 ? ultima : altre)++;
    }
    EXPECT_EQ(ultima, N);
    EXPECT_EQ(altre, 0);
    EXPECT_EQ(sqlite3_shell(
                  dopo.db(),
                  "SELECT count(*), sum(json_extract(doc, '$.v')) FROM meta WHERE key LIKE 'm%';"),
              fmt::format("{}|{}", N, 2 * N));
    EXPECT_EQ(sqlite3_shell(dopo.db(), "PRAGMA integrity_check;"), "ok");
}

}  // namespace
