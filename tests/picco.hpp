#pragma once
// The memory a piece of work takes: run in a forked child, whose peak resident size (VmHWM) is
// read after the work and compared with its resident size just before. Figures under the
// sanitizers (their quarantine keeps freed memory) are not the program's own: `misure_vere` tells.
//
// What the figure leaves out, since it would move with the machine's load and not with the work:
// the program's and libraries' code and read-only data (a forked child maps them again page by
// page as it runs them, as many pages at a time as the page cache holds together, which memory
// pressure changes) are mapped in before the start is read; and the child stays on one CPU, since
// the kernel keeps part of a process's page count per CPU and records the peak from the count
// without those parts (off by up to 31 pages for each CPU the process ran on: about 1 MiB on 8
// CPUs under load, a few hundred KiB on one).

#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "util/memoria.hpp"

namespace qvtest {

// The address space the process holds (VmSize), in bytes.
inline std::size_t spazio_usato() {
    std::ifstream f("/proc/self/status");
    std::string riga;
    while (std::getline(f, riga))
        if (riga.starts_with("VmSize:")) return std::stoull(riga.substr(7)) * 1024;
    return 0;
}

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

// Maps in every page of the process's readable file mappings (code, read-only data), so that
// running code for the first time adds nothing to the resident size. Where the kernel cannot
// (before Linux 5.14), the figure keeps them, as before.
inline void mappa_file() {
    std::FILE* f = std::fopen("/proc/self/maps", "re");
    if (!f) return;
    char riga[4096];
    while (std::fgets(riga, sizeof riga, f)) {
        unsigned long long da = 0, a = 0, pos = 0;
        char perm[5] = {};
        unsigned long inode = 0;
        int letti = 0;
        if (std::sscanf(riga, "%llx-%llx %4s %llx %*s %lu %n", &da, &a, perm, &pos, &inode,
                        &letti) < 5)
            continue;
        if (inode == 0 || perm[0] != 'r' || riga[letti] != '/') continue;
#ifdef MADV_POPULATE_READ
        (void)::madvise(reinterpret_cast<void*>(da), a - da, MADV_POPULATE_READ);
#endif
    }
    std::fclose(f);
}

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
        if (const int cpu = ::sched_getcpu(); cpu >= 0) {
            cpu_set_t uno;
            CPU_ZERO(&uno);
            CPU_SET(cpu, &uno);
            (void)::sched_setaffinity(0, sizeof uno, &uno);
        }
        mappa_file();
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
