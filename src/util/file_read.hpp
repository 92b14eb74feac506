#pragma once
// Reading a whole file that someone else named (a path typed or picked in a dialog) without
// letting it hold a thread or the memory: only a regular file is read, and only up to a bound.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace util {

// The bound of a file the page may read through the shell: 256 MiB (its base64 text is a third
// larger again).
inline constexpr std::uint64_t PICKED_FILE_LIMIT = 256ull * 1024 * 1024;

// The bytes of the regular file at `path`, at most `limit` of them. Refused, before anything is
// read, with an Italian message naming the path: a path that does not open, anything that is not a
// regular file (a folder, a device such as /dev/zero, a FIFO, a socket; opening never waits on a
// FIFO's writer), a file larger than `limit`; and, while reading, a file that grows past `limit`.
std::expected<std::string, std::string> read_regular_file(const std::string& path,
                                                          std::uint64_t limit = PICKED_FILE_LIMIT);

// The first `count` bytes of the regular file at `path` (all of it when shorter), whatever its
// size: refused as read_regular_file refuses a path that does not open or is not a regular file.
std::expected<std::string, std::string> read_regular_file_start(const std::string& path,
                                                                std::uint64_t count);

}  // namespace util
