#pragma once
// The process's own memory: giving freed heap memory back to the system, and the resident size
// and its peak as the kernel counts them (VmRSS, VmHWM), for benchmarks and memory tests.

#include <cstddef>

namespace util::memoria {

// At most `n` heap arenas for the whole process (M_ARENA_MAX), before its threads start: each arena
// keeps the memory its threads freed for their next work, so their number bounds what the process
// keeps between bursts of work. Threads beyond `n` share arenas.
void limita_arene(int n);

// Every block of `soglia` bytes or more in a mapping of its own (M_MMAP_THRESHOLD), given back to
// the system when it is freed. glibc's own threshold follows the largest block freed, up to
// 32 MiB, after which such blocks come from the arenas and stay with the process once freed.
void mappe_da(std::size_t soglia);

// Whether a block of `byte` bytes can be had now: one is taken and given back at once. For a text
// about to be handed to a library whose allocator ends the process when memory runs out (GLib's,
// the web engine's): asked first with the size that library will take, the text is refused instead.
// Only a forecast: another thread may take the memory meanwhile.
bool disponibile(std::size_t byte);

// Gives the free memory of every heap arena back to the system. After a large piece of work the
// allocator otherwise keeps it for reuse, and a long-running process stays at its high-water mark.
void restituisci();

// The resident size and its peak since start (or since `azzera_picco`), in bytes; 0 when the
// system does not tell.
std::size_t residente();
std::size_t picco();
// The resident anonymous memory (the heap and other private memory, not the pages of files), in
// bytes; 0 when the system does not tell.
std::size_t anonima();
// Starts a new peak from the current resident size; false when the system does not allow it.
bool azzera_picco();

}  // namespace util::memoria
