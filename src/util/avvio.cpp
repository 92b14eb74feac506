#include "util/avvio.hpp"

#include <time.h>

#include <fstream>

namespace util {

Avvio avvio_di_sistema() {
    // The boot id stays the same for the life of the process.
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string s;
        if (!in || !std::getline(in, s)) return std::string();
        return s;
    }();
    timespec t{};
    if (::clock_gettime(CLOCK_BOOTTIME, &t) != 0) ::clock_gettime(CLOCK_MONOTONIC, &t);
    return Avvio{id, static_cast<std::int64_t>(t.tv_sec)};
}

}  // namespace util
