#pragma once
// The SQLite file layer of the store's connections: the system's own ("unix"), except that every
// connection of the process to one database file reads it through one shared memory map of that
// file, where SQLite's own layer gives each connection a map of its own, and that the layer takes
// the file's locks itself (file_locks.hpp).
//
// Why: with PRAGMA mmap_size, a page is read where the system's file cache holds it instead of
// being copied into each connection's page cache. Six read connections with six maps each count
// the file's pages they touched in the process's resident memory (six times the file at the big
// gym), and SQLite drops a connection's map whenever another connection has committed, so its next
// read faults every page in again. The shared map is made once per file (1 GiB of address space,
// MMAP_SIZE_BYTES) and stays until the file's last connection closes; its pages count once.
//
// Safety: SQLite hands out a page of the map only inside a read transaction and only below the
// size of its snapshot; the map answers only below the file's size as last read (fstat), which is
// read again whenever SQLite says the file changed (the "unmap all" request). A checkpoint shrinks
// the file only once every reader is on the newest snapshot, which fits the shrunken file, so no
// page past the end is ever touched. A page past the map, or of a file the map could not be made
// for, is read as before (no map for it: SQLite falls back to reading the file). A page is handed
// out only with 256 bytes of the file after it, as SQLite's own layer does: SQLite may read a few
// bytes past a damaged page, which past the file's end would end the process (SIGBUS); the file's
// last page is read from the file, and a damaged one answers "database disk image is malformed".
//
// The locks of SQLite's protocol on the file and on its shared-memory file are taken by the layer
// too, through the entry's descriptor, as open-file-description locks: see file_locks.hpp.
//
// A file cut shorter or rewritten by another program while this process reads it (not SQLite,
// which never cuts a file another connection may read), or a page the disk cannot read, would end
// the process with SIGBUS at the first read of such a page through the map, as it does stock
// SQLite with its map on: the layer's SIGBUS handler puts zero pages there instead, and the call
// that met them answers "db/corrupt", its transaction never committed (see shared_map.cpp and
// sqlite.cpp); the map is made again once no connection holds a page of it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace store {

// The name under which the file layer is registered with SQLite (on the first call).
const char* shared_map_vfs();

// How many shared maps the process holds now (one per open database file): for tests.
std::size_t shared_maps();

// How many reads through a map the process has found past the file's end (or unreadable) so far:
// store::sql answers an error for a call during which this count moved.
std::uint64_t map_faults();

// Whether the open database file `db` has its map whole: made, and not marked cut (for tests).
bool map_whole(const std::filesystem::path& db);

// Whether a live process holds the database file at `db` by its locks: this process has it open,
// or another holds a lock on it or on its shared-memory file (a connection that has read it keeps
// one for as long as it is open). A file that does not exist is held by no one. Asks without
// dropping any lock of this process.
bool held_by_live_process(const std::filesystem::path& db);

// Whether the file with this device and inode is a database file that a connection of this
// process has open, or its write-ahead log or shared-memory file as they are named now.
bool live_database_file(dev_t dev, ino_t ino);

// Whether the process's connections to the open database file `db` take open-file-description
// locks (file_locks.hpp); false for a file that no connection has open: for tests.
bool ofd_locks(const std::filesystem::path& db);

}  // namespace store
