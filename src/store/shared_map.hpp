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
// SQLite with its map on: the layer's SIGBUS handler puts zero pages there instead, the call that
// met them answers "db/corrupt" and the file is stopped (below; sigbus.hpp, shared_map.cpp and
// sqlite.cpp). The shared-memory file's map is covered too (sigbus.hpp).
//
// The file as the process knows it. In WAL mode SQLite writes the database file only in a
// checkpoint, copying pages of the log into it; the log is then started again from its beginning,
// and what it held is only in the file. A checkpoint into a file another program cut wrote the log
// into holes, and a copy of the file put back by that program (as `cp` does) lost every write the
// log had held; a file replaced by another database was read, written and checkpointed as if it
// were this one. So the layer keeps, for each database file, what the file must be:
// - its least size (`fondo`): the size SQLite last gave it, grown by every page a checkpoint wrote;
//   a file shorter than that lacks pages the log does not hold, unless another SQLite's checkpoint
//   shrank it, which the log then shows (every page past the file's end in a frame of the log not
//   yet in the file: read from the log's index and its frames' headers);
// - its page 1 as this process last wrote it (a checkpoint's write) or read it (when the entry was
//   made), with the log's state then; a page 1 that differs must be the last one of the log's
//   frames that a checkpoint (of any process) copied since;
// - the page the process's last checkpoint wrote last (the witness), which a copy of the file made
//   before that checkpoint lacks even where its page 1 is the same (in WAL mode page 1 changes only
//   with the page count, the free list or the schema);
// - the log (-wal) as long as its index (-shm) says, and headed by the index's salts.
// `controlla` looks at the files against that (before and after each commit, and before a
// checkpoint: between two looks only another program can have started the log again).
//
// Fail closed. The first time the process meets a change another program made to one of the three
// files (a look that fails, a fault of the map of the database or of its -shm, a read of either
// file that comes back short, the -shm shorter than the process maps, a statement answered
// "malformed"), the file is stopped (`ferma`) for the rest of the process's life: every call on
// any of its connections is answered "db/corrupt" with the reason, and a transaction open on the
// connection is rolled back (store::sql); no commit, no checkpoint (the program's own or SQLite's
// at a close), no write and no cut of the file or of its log, no new lock on its -shm; standard
// error says which file and what was found, once, and the listener (`al_fermo`) hears it. The
// next start opens the file through SQLite's own recovery and checks it (open.cpp). Not told apart:
// a copy put back whose page 1 and witness page are the same bytes as this file's (made after the
// process's last checkpoint, or the witness page rewritten with the same bytes since); a file
// replaced while another SQLite both checkpointed and started the log again since this process
// last looked (taken for that process's checkpoint); a cut of the -shm grown back by another
// program before this process reads the region; a file renamed over the database's name (the
// process goes on with the file it has open).

#include <sqlite3.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "store/error.hpp"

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

// ---- The file as the process knows it (above) ---------------------------------------------------

// The layer's entry of one open database file.
struct FileDb;

// The entry of the main database file of the connection `db`; null for a database in memory or a
// file of another layer. Valid while the connection is open.
FileDb* file_di(sqlite3* db);

enum class StatoFile {
    intero,      // as this process knows it, or changed only by checkpoints
    tagliato,    // shorter than it must be: it lacks pages the log does not hold; or its log is
    sostituito,  // page 1 or the witness page is neither the one it had nor one a checkpoint
                 // copied since; or its log is not the one its index describes
    fermato,     // stopped earlier (below)
};

// Looks at the file now (a file not in WAL mode is always `intero`). A look that fails stops the
// file. `scrittore`: the caller holds the log's write lock (a commit), so nobody starts or cuts
// the log meanwhile.
StatoFile controlla(FileDb& f, bool scrittore = false);

// What another program changed, as the process met it.
struct Fermo {
    std::string database;  // the database file's path
    std::string file;      // the file's path: the database, or its -wal or -shm
    std::string trovato;   // what was found there, in Italian
    // "db/corrupt": the database stopped, which file and what, and that the program must be
    // closed and opened again.
    StoreError errore() const;
};

// The part of the database a stop names.
enum class Parte { database, log, indice };

// Stops the file for the rest of the process's life (the first call only: later ones change
// nothing): see above.
void ferma(FileDb& f, Parte parte, std::string trovato);
bool fermato(const FileDb& f);
std::optional<Fermo> fermo(const FileDb& f);
// The stop of the database file at `db` (as this process has it open, or had it), if stopped.
std::optional<Fermo> fermo_di(const std::filesystem::path& db);
// After a call that failed, or during which the count of the maps' faults moved: every file whose
// map or -shm met a fault, or whose -shm was found shorter, is stopped.
void nota_guasti();
// Who hears each stop, once, on the thread that met it (a statement's, or SQLite's commit hook):
// it must not call into SQLite. One listener for the process; an empty one removes it.
void al_fermo(std::function<void(const Fermo&)> ascolta);

// While one lives for a database file, the commits on it leave the log to whoever holds it (a cut
// deferred until the readers let go, commands::TaglioLog): they no longer empty it themselves
// (store::dopo_il_commit), which after a restore meant copying hundreds of MB while the desk waits.
class RinvioCheckpoint {
  public:
    // Of the database file open at `db`; without effect when no connection of the process has it.
    explicit RinvioCheckpoint(const std::filesystem::path& db);
    ~RinvioCheckpoint();
    RinvioCheckpoint(const RinvioCheckpoint&) = delete;
    RinvioCheckpoint& operator=(const RinvioCheckpoint&) = delete;

  private:
    FileDb* f_ = nullptr;
};
bool checkpoint_rinviato(const FileDb& f);

// The file's data written so far on the disk (fdatasync); false when the system refuses.
bool sincronizza(FileDb& f);

}  // namespace store
