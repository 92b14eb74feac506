#include "util/avvio.hpp"

#include <time.h>

#include <fstream>
#include <mutex>
#include <optional>

namespace util {

namespace {

std::int64_t secondi_di_boot() {
    timespec t{};
    if (::clock_gettime(CLOCK_BOOTTIME, &t) != 0) ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec);
}

struct Prova {
    std::string id;
    std::int64_t base = 0;  // the system's boot seconds when it was set
    std::int64_t secondi = 0;
};
std::mutex prova_mutex;
std::optional<Prova> prova;

}  // namespace

Avvio avvio_di_sistema() {
    {
        std::lock_guard l(prova_mutex);
        if (prova) return Avvio{prova->id, prova->secondi + secondi_di_boot() - prova->base};
    }
    // The boot id stays the same for the life of the process.
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string s;
        if (!in || !std::getline(in, s)) return std::string();
        return s;
    }();
    return Avvio{id, secondi_di_boot()};
}

void avvio_di_prova(std::string id, std::int64_t secondi) {
    std::lock_guard l(prova_mutex);
    prova = Prova{std::move(id), secondi_di_boot(), secondi};
}

}  // namespace util
