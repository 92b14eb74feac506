#include "util/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "util/descrittore.hpp"
#include "util/utf8.hpp"

namespace util {

namespace {

std::string failed(const std::string& path, std::string_view why) {
    return fmt::format("lettura di {} non riuscita: {}", citazione(path), why);
}

std::string limit_text(std::uint64_t limit) {
    if (limit % (1024 * 1024) == 0) return fmt::format("{} MiB", limit / (1024 * 1024));
    return fmt::format("{} byte", limit);
}

// The regular file at `path`, open for blocking reads, with its size; refused as the readers say.
std::expected<std::pair<Descrittore, std::uint64_t>, std::string> open_regular(
    const std::string& path) {
    // O_NONBLOCK: opening a FIFO for reading returns at once instead of waiting for a writer.
    Descrittore fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.fd() < 0) return std::unexpected(failed(path, std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd.fd(), &st) != 0) return std::unexpected(failed(path, std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(failed(path, "non e' un file"));
    // Back to blocking reads for the regular file.
    const int flags = ::fcntl(fd.fd(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.fd(), F_SETFL, flags & ~O_NONBLOCK);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return std::pair<Descrittore, std::uint64_t>(std::move(fd), size);
}

// One read of at most `n` bytes, again after a signal; 0 at the end of the file.
std::expected<std::size_t, std::string> read_into(int fd, char* buf, std::size_t n,
                                                  const std::string& path) {
    for (;;) {
        const ssize_t r = ::read(fd, buf, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return std::unexpected(failed(path, std::strerror(errno)));
    }
}

}  // namespace

std::expected<std::string, std::string> read_regular_file_start(const std::string& path,
                                                                std::uint64_t count) {
    auto opened = open_regular(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const Descrittore& fd = opened->first;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(std::min(count, opened->second)));
    std::size_t have = 0;
    while (have < bytes.size()) {
        const auto n = read_into(fd.fd(), bytes.data() + have, bytes.size() - have, path);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        have += *n;
    }
    bytes.resize(have);
    return bytes;
}

std::expected<std::string, std::string> read_regular_file(const std::string& path,
                                                          std::uint64_t limit) {
    auto opened = open_regular(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const Descrittore& fd = opened->first;
    if (opened->second > limit)
        return std::unexpected(
            failed(path, fmt::format("il file supera il limite di {}", limit_text(limit))));
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(opened->second));
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            // The file may have grown since fstat: read on, still within the bound.
            if (have >= limit + 1) break;
            bytes.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(limit + 1, std::max<std::size_t>(have * 2, 64 * 1024))));
        }
        const auto n = read_into(fd.fd(), bytes.data() + have, bytes.size() - have, path);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        have += *n;
    }
    if (have > limit)
        return std::unexpected(
            failed(path, fmt::format("il file supera il limite di {}", limit_text(limit))));
    bytes.resize(have);
    return bytes;
}

}  // namespace util
