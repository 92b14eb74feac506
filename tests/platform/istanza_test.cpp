// One program per data folder: the hold on the folder, the channel that brings the running window
// forward (whatever the length of the folder's path), the hold kept across the program's exec of
// itself, a lock file that cannot hold the folder failing the start closed, and the texts for the
// person in the desktop's language.

#include "platform/istanza.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::Avvio;
using platform::prendi_istanza;
using qvtest::TempDir;

// The exec'd image of ExecKeepsTheHold: the folder and the pipe to its parent come in the
// environment.
constexpr const char* kChildDir = "QV_TEST_ISTANZA_DIR";
constexpr const char* kChildPipe = "QV_TEST_ISTANZA_PIPE";

// Whether `n` reaches `want` within 20 s: the holder answers a second start before its window
// comes forward.
bool reaches(const std::atomic<int>& n, int want) {
    for (int i = 0; i < 2000 && n < want; ++i) ::usleep(10'000);
    return n == want;
}

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20'000) == 1;
}

TEST(IstanzaTest, ASecondStartIsPresentedOrToldTheProgramRuns) {
    TempDir dir;
    const fs::path folder = dir / "quorvi-bravon";  // made by the first start
    auto first = prendi_istanza(folder);
    ASSERT_EQ(first.avvio, Avvio::presa);
    ASSERT_TRUE(first.istanza) << first.avviso;

    // Held, nobody listening yet (the window is not built): the second start says so.
    EXPECT_EQ(prendi_istanza(folder, 0).avvio, Avvio::in_uso);

    std::atomic<int> presented = 0;
    ASSERT_TRUE(first.istanza->ascolta([&] { ++presented; }));
    EXPECT_EQ(prendi_istanza(folder, 0).avvio, Avvio::presentata);
    EXPECT_TRUE(reaches(presented, 1));
    // A start that does not ask (the test bridge) brings nothing forward.
    EXPECT_EQ(prendi_istanza(folder, 0, false).avvio, Avvio::in_uso);

    // Code of the process that opens and closes the lock file by path drops nothing.
    const int fd = ::open((folder / platform::istanza_file).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(prendi_istanza(folder, 0).avvio, Avvio::presentata);
    EXPECT_TRUE(reaches(presented, 2));

    // The window gone (answering nothing), the folder is still held.
    ASSERT_TRUE(first.istanza->ascolta({}));
    EXPECT_EQ(prendi_istanza(folder, 0).avvio, Avvio::in_uso);
    EXPECT_EQ(presented, 2);

    first.istanza.reset();
    auto again = prendi_istanza(folder, 0);
    EXPECT_EQ(again.avvio, Avvio::presa);
    EXPECT_TRUE(again.istanza);
}

// A holder killed frees the folder; a start that meets a holder while it ends waits for it.
TEST(IstanzaTest, AKilledHolderFreesTheFolder) {
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto held = prendi_istanza(dir.path(), 0);
        if (held.avvio != Avvio::presa || !held.istanza) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_TRUE(wait_readable(ready[0]) && ::read(ready[0], &c, 1) == 1);
    ::close(ready[0]);
    EXPECT_EQ(prendi_istanza(dir.path(), 0).avvio, Avvio::in_uso);
    ::kill(pid, SIGKILL);
    // Asked while the holder ends: the start waits (bounded) and takes the folder.
    auto taken = prendi_istanza(dir.path(), 20'000);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(taken.avvio, Avvio::presa);
    EXPECT_TRUE(taken.istanza);
}

// The program restarting itself (exec of the same process) keeps the folder: the new image takes
// the hold over, and meanwhile no other start gets in.
TEST(IstanzaTest, ExecKeepsTheHold) {
    if (const char* d = std::getenv(kChildDir)) {
        // The exec'd image: the hold must come over from the environment.
        const int pipe_fd = std::atoi(std::getenv(kChildPipe));
        auto held = prendi_istanza(d, 0);
        const char ok = held.avvio == Avvio::presa && held.istanza ? 'y' : 'n';
        (void)!::write(pipe_fd, &ok, 1);
        ::pause();
        ::_exit(0);
    }
    TempDir dir;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);  // the write end goes through the exec
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto held = prendi_istanza(dir.path(), 0);
        if (held.avvio != Avvio::presa || !held.istanza) ::_exit(3);
        held.istanza->consegna();
        ::setenv(kChildDir, dir.path().c_str(), 1);
        ::setenv(kChildPipe, std::to_string(ready[1]).c_str(), 1);
        ::execl("/proc/self/exe", "t_platform", "--gtest_filter=IstanzaTest.ExecKeepsTheHold",
                static_cast<char*>(nullptr));
        ::_exit(4);
    }
    ::close(ready[1]);
    char ok = 0;
    const bool told = wait_readable(ready[0]) && ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    const auto other = told ? prendi_istanza(dir.path(), 0).avvio : Avvio::presa;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(told) << "the exec'd image ended with " << status;
    EXPECT_EQ(ok, 'y') << "the exec'd image did not take the hold over";
    EXPECT_EQ(other, Avvio::in_uso);
    EXPECT_EQ(std::getenv(platform::istanza_variabile), nullptr);
}

// A folder whose socket's path is longer than a socket address holds (108 bytes), and a second
// path to it through a link: a second start by either path reaches the first, which is
// presented; the socket goes with the channel.
TEST(IstanzaTest, ASecondStartReachesTheFirstWhateverTheFolderPathLength) {
    TempDir dir;
    const fs::path folder =
        dir / std::string(60, 'a').c_str() / std::string(60, 'b').c_str() / "quorvi-bravon";
    ASSERT_GE((folder / platform::istanza_socket).string().size(), 108u);
    const fs::path alias = dir / "breve";
    auto first = prendi_istanza(folder);
    ASSERT_EQ(first.avvio, Avvio::presa);
    ASSERT_TRUE(first.istanza);
    fs::create_directory_symlink(folder, alias);

    std::atomic<int> presented = 0;
    ASSERT_TRUE(first.istanza->ascolta([&] { ++presented; }));
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder / platform::istanza_socket)));
    EXPECT_EQ(prendi_istanza(folder, 0).avvio, Avvio::presentata);
    EXPECT_TRUE(reaches(presented, 1));
    EXPECT_EQ(prendi_istanza(alias, 0).avvio, Avvio::presentata);
    EXPECT_TRUE(reaches(presented, 2));
    first.istanza.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / platform::istanza_socket)));
}

// Sets the variables for the life of the object (null: unset), and puts them back.
class Ambiente {
  public:
    using Valori = std::vector<std::pair<const char*, const char*>>;
    explicit Ambiente(const Valori& valori) {
        for (const auto& [nome, valore] : valori) {
            const char* prima = std::getenv(nome);
            prima_.emplace_back(nome, prima ? std::optional<std::string>(prima) : std::nullopt);
            if (valore)
                ::setenv(nome, valore, 1);
            else
                ::unsetenv(nome);
        }
    }
    ~Ambiente() {
        for (const auto& [nome, valore] : prima_) {
            if (valore)
                ::setenv(nome, valore->c_str(), 1);
            else
                ::unsetenv(nome);
        }
    }

  private:
    std::vector<std::pair<const char*, std::optional<std::string>>> prima_;
};

// The desktop's languages, read as GLib reads them (the first of LANGUAGE, LC_ALL, LC_MESSAGES and
// LANG that is set): Italian or English alone where the desktop asks for one of them, else both.
TEST(IstanzaTest, TextsForThePersonInTheDesktopsLanguage) {
    struct Case {
        const char* language;
        const char* lc_all;
        const char* lang;
        const char* want;
    };
    const Case cases[] = {
        {nullptr, nullptr, "it_IT.UTF-8", "I"},
        {nullptr, nullptr, "en_GB.UTF-8", "E"},
        {nullptr, nullptr, "de_DE.UTF-8", "I\n\nE"},
        {"de:en", nullptr, "de_DE.UTF-8", "E"},
        {"", nullptr, "it_CH", "I"},
        {nullptr, "C.UTF-8", "it_IT.UTF-8", "I\n\nE"},
        {nullptr, nullptr, nullptr, "I\n\nE"},
    };
    for (const auto& c : cases) {
        Ambiente a(Ambiente::Valori{{"LANGUAGE", c.language},
                                    {"LC_ALL", c.lc_all},
                                    {"LC_MESSAGES", nullptr},
                                    {"LANG", c.lang}});
        EXPECT_EQ(platform::testo_per_l_utente({"I", "E"}), c.want)
            << (c.language ? c.language : "-") << " " << (c.lc_all ? c.lc_all : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

// The test bridge beside the tests (none beside the sanitizer build's), run on `home` until it
// ends (60 s at most): its status and what it wrote; nothing when there is no bridge.
std::optional<std::pair<int, std::string>> ponte_fino_alla_fine(const fs::path& home) {
    std::error_code ec;
    const fs::path exe =
        fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "qv-ipc-bridge";
    if (ec || !fs::exists(exe)) return std::nullopt;
    const std::string command = fmt::format(
        "HOME='{0}' XDG_DATA_HOME='{0}/dati' LANGUAGE=en timeout -s KILL 60 '{1}' "
        "--port 0 2>&1",
        home.string(), exe.string());
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return std::pair{-1, std::string()};
    std::string text;
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), out)) text += buf.data();
    const int status = ::pclose(out);
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// A lock file that cannot hold the folder (a folder in its place, a link to nowhere, a file of
// another user that this one cannot open, as a run under sudo leaves) is never served: each of
// two starts says why, naming the file and what to do, and the test bridge ends with status 1
// before its database is made. Once the file is removed, one start serves and the other is told
// that the program runs.
TEST(IstanzaTest, ALockFileThatCannotHoldTheFolderFailsTheStartClosed) {
    Ambiente inglese(Ambiente::Valori{{"LANGUAGE", "en"}});
    struct Case {
        const char* nome;
        std::function<void(const fs::path&)> fai;
        const char* perche;
    };
    const bool root = ::geteuid() == 0;
    const Case cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "it is a folder"},
        {"a dangling link",
         [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nessuno", p); },
         "it is a symbolic link"},
        // As root every file opens: the file is another user's; otherwise this user's, unreadable.
        {"another user's file",
         [root](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
             ASSERT_GE(fd, 0);
             ::close(fd);
             if (root)
                 ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
             else
                 ASSERT_EQ(::chmod(p.c_str(), 0), 0);
         },
         root ? "it belongs to another user, uid 65534" : "permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nome);
        TempDir home;
        const fs::path folder = home / "dati" / "quorvi-bravon";
        fs::create_directories(folder);
        const fs::path lock = folder / platform::istanza_file;
        c.fai(lock);
        for (int start = 0; start < 2; ++start) {
            auto p = prendi_istanza(folder, 0);
            EXPECT_EQ(p.avvio, Avvio::negata);
            EXPECT_FALSE(p.istanza);
            EXPECT_NE(p.motivo.find(lock.string()), std::string::npos) << p.motivo;
            EXPECT_NE(p.motivo.find(c.perche), std::string::npos) << p.motivo;
            EXPECT_NE(p.motivo.find("delete " + lock.string()), std::string::npos) << p.motivo;
        }
        if (const auto ponte = ponte_fino_alla_fine(home.path())) {
            const auto& [status, said] = *ponte;
            EXPECT_EQ(status, 1) << said;
            EXPECT_NE(said.find(c.perche), std::string::npos) << said;
        }
        EXPECT_FALSE(fs::exists(folder / "bravon.db"));

        fs::remove(lock);
        auto serves = prendi_istanza(folder, 0);
        EXPECT_EQ(serves.avvio, Avvio::presa);
        EXPECT_TRUE(serves.istanza);
        auto other = prendi_istanza(folder, 0);
        EXPECT_EQ(other.avvio, Avvio::in_uso);
    }
}

}  // namespace
