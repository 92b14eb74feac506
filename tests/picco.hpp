#pragma once
// The memory a piece of work takes: run in a forked child, whose peak resident size (VmHWM) is
// read after the work and compared with its resident size just before. Figures under the
// sanitizers (their quarantine keeps freed memory) are not the program's own: `misure_vere` tells.

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "util/memoria.hpp"

namespace qvtest {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool misure_vere = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool misure_vere = false;
#else
inline constexpr bool misure_vere = true;
#endif
#else
inline constexpr bool misure_vere = true;
#endif

struct Picco {
    long long crescita = -1;  // bytes of peak above the start; -1 when the child failed
    long long dopo = 0;       // bytes still resident above the start once the work returned
    int esito = -1;           // what the work answered (0 to 255)
};

// Runs `lavoro()` (answering an int) in a child process.
template <class F>
Picco picco_di(F&& lavoro) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        ::close(fds[0]);
        // glibc raises its mmap threshold each time a large block is freed, so where a buffer of a
        // few MiB lands (in its own mapping, or in the heap, where growing it copies) would depend
        // on what the process freed before: the default threshold, fixed, measures the work alone.
        ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        util::memoria::azzera_picco();
        const long long prima = static_cast<long long>(util::memoria::residente());
        const int esito = lavoro();
        Picco p{static_cast<long long>(util::memoria::picco()) - prima,
                static_cast<long long>(util::memoria::residente()) - prima, esito};
        (void)!::write(fds[1], &p, sizeof p);
        ::_exit(0);
    }
    ::close(fds[1]);
    Picco p;
    if (::read(fds[0], &p, sizeof p) != sizeof p) p = Picco{};
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return p;
}

}  // namespace qvtest
