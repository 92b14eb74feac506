// One program per data folder: the hold on the folder, the channel that brings the running window
// forward, and the hold kept across the program's exec of itself.

#include "platform/istanza.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace
