#pragma once
// The locks of SQLite's protocol on a database file and on its shared-memory file (-shm), taken
// by the store's file layer (shared_map.cpp) for every connection of the process, as
// open-file-description locks (Linux F_OFD_SETLK, F_OFD_GETLK) on ONE descriptor per file for the
// whole process.
//
// Why not SQLite's own: its unix layer takes POSIX record locks, which belong to the process and
// the file, so that ANY close of ANY descriptor of the file drops every lock the process holds on
// it. SQLite defers the closes of its own descriptors for this reason, but other code of the
// process cannot: GLib's file dialog opens and closes the files of the folder it shows to sniff
// their type, a picked file is read and closed. Another process then finds the database unused: it
// reinitialises the shared memory under the live connections, and at its own close checkpoints
// the file and deletes the write-ahead log, into which this process goes on writing and which is
// gone at the next crash. An open-file-description lock belongs to the open file description it
// was taken through: a close of another descriptor of the same file leaves it alone. It conflicts
// with other processes' POSIX locks exactly as another process's POSIX lock would, so SQLite in
// other processes (the command-line tool, a backup program) keeps reading, writing and
// checkpointing the file safely.
//
// One description per file for the whole process: two descriptions of one process conflict with
// each other like two processes, so the process keeps one (the file's entry in the layer) and
// counts its own holders, as SQLite's unix layer counts them for its per-process locks: the
// strongest level held on the database file with the number of connections holding SHARED, and
// per connection the shared-memory slots it holds shared or exclusive. The byte ranges, the
// levels and the answers (SQLITE_BUSY when another holder is in the way) are those of SQLite's
// unix layer, so that this process and any other SQLite agree on who holds what.
//
// Where the kernel or the file system refuses open-file-description locks, the layer leaves the
// locking to SQLite's own unix layer (POSIX locks, as before) and says so once on standard error.

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace store::locks {

// SQLite's byte ranges on the database file (its unix layer's, default pending byte).
inline constexpr off_t PENDING_BYTE = 0x40000000;
inline constexpr off_t RESERVED_BYTE = PENDING_BYTE + 1;
inline constexpr off_t SHARED_FIRST = PENDING_BYTE + 2;
inline constexpr off_t SHARED_SIZE = 510;

// The shared-memory file's lock slots start at this byte; the dead-man switch follows them: held
// shared by every process that has the file open, exclusive by the first while it initialises it.
inline constexpr off_t SHM_BASE = (22 + SQLITE_SHM_NLOCK) * 4;
inline constexpr off_t SHM_DMS = SHM_BASE + SQLITE_SHM_NLOCK;

// Whether open-file-description locks work on `fd` (a probe that takes nothing). Refused (or
// turned off by `use_posix_locks`), the first file of the process for which they are is named on
// standard error, once.
bool ofd_usable(int fd, const std::string& path);

// For tests: files opened from now on use SQLite's own POSIX locks, as where the kernel refuses
// open-file-description locks.
void use_posix_locks(bool on);

// Whether any process holds a lock on the file open at `fd` that conflicts with a write lock over
// the whole file, this process's own locks through another description included. False when the
// question fails.
bool any_lock(int fd);

// The lock levels held on one database file by the process's connections (SQLite's xLock,
// xUnlock and xCheckReservedLock), on the description `fd` that the file's entry keeps.
class DbLocks {
  public:
    explicit DbLocks(int fd) : fd_(fd) {}
    DbLocks(const DbLocks&) = delete;
    DbLocks& operator=(const DbLocks&) = delete;

    // `mine`: the calling connection's level, updated.
    int lock(int& mine, int level);
    int unlock(int& mine, int level);
    int check_reserved(int* out);

  private:
    std::mutex mutex_;
    int fd_;
    int level_ = SQLITE_LOCK_NONE;  // the strongest level a connection of the process holds
    int shared_ = 0;                // connections holding SHARED or more
};

// One connection's share of a shared-memory file: the slots it holds.
struct ShmUser {
    std::uint16_t shared = 0;
    std::uint16_t exclusive = 0;
    bool attached = false;
};

// The shared-memory file of one database, shared by every connection of the process to it
// (SQLite's xShmMap, xShmLock, xShmBarrier, xShmUnmap): opened by its first user, closed (its
// dead-man lock with it) when its last user leaves.
//
// Its regions are mapped inside one range of addresses reserved at the first map (RISERVA, the
// index of a log of some 130 GB at 4 KiB pages; past it a region is mapped on its own, without the
// cover below), which the file layer's SIGBUS handler covers (sigbus.hpp): a page another program
// cut from under the map reads as zeros of the process's own, and the memory is marked hit. Each
// lock taken looks at the file's size first: a file shorter than the regions mapped of it (cut by
// another program, maybe grown back since with zeros where the index was) is refused, before
// anything is read through it for the lock's transaction. Either way the database stops
// (shared_map.hpp, which asks `colpita` and `accorciata`); once stopped (`ferma`) no new lock is
// taken on the file (SQLITE_BUSY), so nothing more is read or written through it.
class SharedMemory {
  public:
    SharedMemory() = default;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory();

    // `db_path`: the database's name as SQLite opened it ("-shm" is added); `db_fd`: a descriptor
    // of the database, for the new file's mode.
    int map(ShmUser& user, const std::string& db_path, int db_fd, int region, int size, bool extend,
            void volatile** out);
    int lock(ShmUser& user, int offset, int n, int flags);
    void barrier();
    void unmap(ShmUser& user, bool remove);
    // SQLITE_FCNTL_EXTERNAL_READER: another process holds a reader's slot.
    int external_reader(const ShmUser& user, int* out);
    // A connection of the process holds the slot exclusive.
    bool esclusivo(int slot);
    // A fault was met in the memory (sigbus.hpp).
    bool colpita();
    // The file found shorter than the regions mapped of it: its size then, and the bytes mapped.
    std::optional<std::pair<off_t, off_t>> accorciata();
    // No new lock from now on (the database is stopped).
    void ferma() { fermata_ = true; }

    static constexpr std::size_t RISERVA = std::size_t{256} << 20;

  private:
    int attach(ShmUser& user, const std::string& db_path, int db_fd);
    int init_or_join();
    int system_lock(short type, off_t offset, off_t n);
    void close_file(bool remove);
    // The file no shorter than the regions mapped of it (else noted in `corta_`); under `mutex_`.
    bool intera();

    std::mutex mutex_;
    std::string path_;
    int fd_ = -1;
    bool readonly_ = false;
    bool unlocked_ = false;  // read-only and nobody had initialised it: try again at the next map
    int region_size_ = 0;
    int regions_per_map_ = 1;
    std::vector<char*> regions_;
    std::vector<ShmUser*> users_;
    char* riserva_ = nullptr;                           // the reserved addresses
    int slot_ = -1;                                     // their entry in the handler's table
    std::vector<std::pair<char*, std::size_t>> fuori_;  // regions mapped past them
    bool colpita_ = false;                              // a fault met before the file was closed
    std::optional<std::pair<off_t, off_t>> corta_;
    std::atomic<bool> fermata_ = false;
};

}  // namespace store::locks
