/*
 * Exercises the whole-file reader and the reader of a file's first bytes against real files in a
 * temporary folder. The fixture creates that folder before each test and removes it afterwards,
 * and write fills it and hands back the path to read. The cases cover the size limit, reads of the
 * start alone, and paths that are not regular files, where the exact error text matters as well as
 * the refusal.
 */
#include "util/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using util::read_regular_file;

// The process id in the folder name keeps test processes running side by side apart; SetUp also
// clears what an interrupted run with the same id may have left.
class ReadRegularFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("qv-file-read-{}", ::getpid());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const char* name, const std::string& bytes) {
        const auto p = (dir_ / name).string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path dir_;
};

TEST_F(ReadRegularFile, ReadsARegularFileUpToTheLimitWhole) {
    // The explicit length keeps the zero byte, where a plain literal would stop after "a".
    const std::string bytes("a\0b\xff", 4);
    EXPECT_EQ(read_regular_file(write("x.bin", bytes)), bytes);
    EXPECT_EQ(read_regular_file(write("empty", "")), "");
    EXPECT_EQ(read_regular_file(write("ten", std::string(10, 'z')), 10), std::string(10, 'z'));
    // The limit is inclusive: 10 bytes pass under a limit of 10, and 11 are refused rather than
    // cut short.
    auto over = read_regular_file(write("eleven", std::string(11, 'z')), 10);
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().find("supera il limite di 10 byte"), std::string::npos) << over.error();
    EXPECT_EQ(util::PICKED_FILE_LIMIT, 256u * 1024 * 1024);
    // A path the page sent is quoted up to the bound of a quoted value.
    const std::string lungo = "/" + std::string(100'000, 'p');
    auto troppo = read_regular_file(lungo);
    ASSERT_FALSE(troppo);
    EXPECT_TRUE(
        troppo.error().starts_with("lettura di " + util::citazione(lungo) + " non riuscita: "))
        << troppo.error().substr(0, 300);
}

TEST_F(ReadRegularFile, ReadsTheStartOfAFileOfAnySize) {
    const std::string big(3 << 20, 'q');
    const auto path = write("grande", big);
    EXPECT_EQ(util::read_regular_file_start(path, 5), "qqqqq");
    EXPECT_EQ(util::read_regular_file_start(write("corto", "ab"), 5), "ab");
    EXPECT_EQ(util::read_regular_file_start(path, 0), "");
    // Past the whole file's limit, the start is still read.
    EXPECT_EQ(util::read_regular_file_start(path, 1 << 20).value().size(), 1u << 20);
    EXPECT_FALSE(read_regular_file(path, 1 << 20));
}

TEST_F(ReadRegularFile, RefusesDevicesFifosFoldersAndSocketsWithoutWaiting) {
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
    // reader that opened it that way would hang the test.
    const auto fifo = (dir_ / "tubo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A bound socket file.
    const auto sock = (dir_ / "s").string();
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    // bind alone creates the socket file; nothing needs to listen on it.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // /dev/zero never ends and /dev/null would pass for an empty file, so neither can be told from
    // a regular file by reading it.
    for (const std::string& path :
         {std::string("/dev/zero"), std::string("/dev/null"), fifo, dir_.string()}) {
        auto r = read_regular_file(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error(), "lettura di " + path + " non riuscita: non e' un file");
        auto start = util::read_regular_file_start(path, 16);
        ASSERT_FALSE(start) << path;
        EXPECT_EQ(start.error(), r.error());
    }
    auto r = read_regular_file(sock);
    EXPECT_FALSE(r);  // a socket does not even open as a file
    ::close(s);
    auto missing = read_regular_file((dir_ / "nessuno").string());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("non riuscita"), std::string::npos);
}

}  // namespace
