#pragma once
// The file layer's SIGBUS handler (shared_map.cpp), for the maps of the database files and of their
// shared-memory files (file_locks.cpp).
//
// A memory map of a file raises SIGBUS at a read or write of a page past the file's end: another
// program cut the file under the map. SQLite reads and writes mapped memory through plain pointers
// anywhere in its code, so no size check made before can help, and nothing can unwind out of it:
// the handler makes the page readable again and returns, so that the access runs again, and counts
// the fault (store::map_faults), which store::sql turns into an error for every call that ran
// across it.
//
// - A database file's map: zero pages of the process's own over it from the faulting page on (the
//   file is only read through it); the map is marked cut.
// - A shared-memory file's map (the write-ahead log's index, shared with every SQLite process that
//   has the database open): a zero page of the process's own over the faulting page. The file is
//   not written (nor grown back): the memory is marked hit, and the database stops (shared_map.hpp)
//   before anything read through the cut index can be committed.
//
// The handler uses only atomic words and system calls. A fault elsewhere goes to the handler there
// was before (the sanitizers'), or ends the process as it would have.

#include <cstddef>

namespace store::sigbus {

// Installs the handler, once (before the first map is made).
void installa();

// One more fault counted (store::map_faults): a call that runs across it answers an error.
void conta();

// The addresses of a shared-memory file's map: `riservati` bytes from `base`. The slot, or -1 when
// the table is full (faults there are then not handled).
int registra_memoria(char* base, std::size_t riservati);
// Before the memory is unmapped and its descriptor closed.
void togli_memoria(int slot);
// A fault was met in the memory since it was registered.
bool colpita(int slot);

}  // namespace store::sigbus
