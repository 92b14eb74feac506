#include "util/memoria.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace util::memoria {

namespace {

// A "Name:   1234 kB" line of /proc/self/status, in bytes.
std::size_t stato(const char* nome) {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 0;
    char riga[256];
    std::size_t out = 0;
    const std::size_t n = std::strlen(nome);
    while (std::fgets(riga, sizeof riga, f)) {
        if (std::strncmp(riga, nome, n) != 0 || riga[n] != ':') continue;
        unsigned long long kb = 0;
        if (std::sscanf(riga + n + 1, "%llu", &kb) == 1) out = static_cast<std::size_t>(kb) * 1024;
        break;
    }
    std::fclose(f);
    return out;
}

}  // namespace

void limita_arene(int n) {
    ::mallopt(M_ARENA_MAX, n);
}

void mappe_da(std::size_t soglia) {
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(soglia));
}

bool disponibile(std::size_t byte) {
    void* blocco = std::malloc(byte);
    if (blocco == nullptr) return false;
    // The block is used as far as the compiler knows, so that the pair is not taken away.
    asm volatile("" : : "r"(blocco) : "memory");
    std::free(blocco);
    return true;
}

void restituisci() {
    ::malloc_trim(0);
}

std::size_t residente() {
    return stato("VmRSS");
}

std::size_t picco() {
    return stato("VmHWM");
}

std::size_t anonima() {
    return stato("RssAnon");
}

bool azzera_picco() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "we");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace util::memoria
