#pragma once
// The boot clock: which start of this computer it is, and the seconds since it, sleep included.
// Nobody sets it (unlike the wall clock), so the ages the workstations network keeps on it are
// neither shortened nor stretched by a step of the wall clock; a restart of the program keeps
// counting, a reboot starts again under a new id.

#include <cstdint>
#include <string>

namespace util {

struct Avvio {
    std::string id;            // "" when unknown: matches no other, not even another ""
    std::int64_t secondi = 0;  // since that start

    bool operator==(const Avvio&) const = default;
};

// /proc/sys/kernel/random/boot_id (read once per process) and CLOCK_BOOTTIME.
Avvio avvio_di_sistema();

// Tests only (the test bridge, whose processes stand for computers started again): from now on
// avvio_di_sistema answers the start `id`, at `secondi` now and counting on with CLOCK_BOOTTIME.
void avvio_di_prova(std::string id, std::int64_t secondi);

// Whether `a` and `b` name the same start of the computer (an unknown id never does).
inline bool stesso_avvio(const std::string& a, const std::string& b) {
    return !a.empty() && a == b;
}

}  // namespace util
