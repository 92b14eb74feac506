#include "store/file_locks.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "store/sigbus.hpp"

namespace store::locks {

namespace {

std::atomic<bool> posix_only{false};

// One lock request on an open file description (F_OFD_SETLK: never waits; l_pid must be 0).
bool set_lock(int fd, short type, off_t start, off_t len) {
    struct flock f {};
    f.l_type = type;
    f.l_whence = SEEK_SET;
    f.l_start = start;
    f.l_len = len;
    f.l_pid = 0;
    return ::fcntl(fd, F_OFD_SETLK, &f) == 0;
}

// The type of the first lock of another description that a lock of `type` over the range would
// meet (F_UNLCK: none); -1 when the question fails.
int other_lock(int fd, short type, off_t start, off_t len) {
    struct flock f {};
    f.l_type = type;
    f.l_whence = SEEK_SET;
    f.l_start = start;
    f.l_len = len;
    f.l_pid = 0;
    if (::fcntl(fd, F_OFD_GETLK, &f) != 0) return -1;
    return f.l_type;
}

// A refused lock as SQLite's unix layer answers it: someone else holds it (busy), not allowed,
// or the failure `io` of the operation.
int refused(int error, int io) {
    switch (error) {
        case EACCES:
        case EAGAIN:
        case ETIMEDOUT:
        case EBUSY:
        case EINTR:
        case ENOLCK:
            return SQLITE_BUSY;
        case EPERM:
            return SQLITE_PERM;
        default:
            return io;
    }
}

}  // namespace

void use_posix_locks(bool on) {
    posix_only = on;
}

bool ofd_usable(int fd, const std::string& path) {
    std::string why;
    if (posix_only) {
        why = "spenti per prova";
    } else if (other_lock(fd, F_WRLCK, 0, 0) < 0 || !set_lock(fd, F_UNLCK, 0, 0)) {
        // The probe takes nothing: it asks, then lets go of a lock this new description lacks.
        why = std::strerror(errno);
    } else {
        return true;
    }
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        fmt::print(stderr,
                   "blocchi OFD non disponibili su {} ({}): il database usa i blocchi POSIX di "
                   "SQLite, che la chiusura di un qualsiasi descrittore del file nel processo fa "
                   "cadere\n",
                   path, why);
    return false;
}

bool any_lock(int fd) {
    const int type = other_lock(fd, F_WRLCK, 0, 0);
    if (type >= 0) return type != F_UNLCK;
    if (errno != EINVAL) return false;
    // No open-file-description locks here: the POSIX question, which sees other processes' locks.
    struct flock f {};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    return ::fcntl(fd, F_GETLK, &f) == 0 && f.l_type != F_UNLCK;
}

// ---- DbLocks: SQLite's unix layer's levels, counted for the whole process
// ------------------------

int DbLocks::lock(int& mine, int level) {
    if (mine >= level) return SQLITE_OK;
    std::lock_guard guard(mutex_);
    // Another connection of the process holds a level that rules this one out.
    if (mine != level_ && (level_ >= SQLITE_LOCK_PENDING || level > SQLITE_LOCK_SHARED))
        return SQLITE_BUSY;
    // SHARED beside a connection of the process that holds SHARED or RESERVED: one more holder.
    if (level == SQLITE_LOCK_SHARED &&
        (level_ == SQLITE_LOCK_SHARED || level_ == SQLITE_LOCK_RESERVED)) {
        mine = SQLITE_LOCK_SHARED;
        ++shared_;
        return SQLITE_OK;
    }
    // The pending byte: held for a moment on the way to SHARED (no writer waits for readers to
    // drain), and kept on the way to EXCLUSIVE (no new reader comes in meanwhile).
    if (level == SQLITE_LOCK_SHARED ||
        (level == SQLITE_LOCK_EXCLUSIVE && mine < SQLITE_LOCK_PENDING)) {
        if (!set_lock(fd_, level == SQLITE_LOCK_SHARED ? F_RDLCK : F_WRLCK, PENDING_BYTE, 1))
            return refused(errno, SQLITE_IOERR_LOCK);
        if (level == SQLITE_LOCK_EXCLUSIVE) mine = level_ = SQLITE_LOCK_PENDING;
    }
    int rc = SQLITE_OK;
    if (level == SQLITE_LOCK_SHARED) {
        if (!set_lock(fd_, F_RDLCK, SHARED_FIRST, SHARED_SIZE))
            rc = refused(errno, SQLITE_IOERR_LOCK);
        if (!set_lock(fd_, F_UNLCK, PENDING_BYTE, 1) && rc == SQLITE_OK) rc = SQLITE_IOERR_UNLOCK;
        if (rc != SQLITE_OK) return rc;
        mine = level_ = SQLITE_LOCK_SHARED;
        shared_ = 1;
        return SQLITE_OK;
    }
    if (level == SQLITE_LOCK_EXCLUSIVE && shared_ > 1) {
        rc = SQLITE_BUSY;  // another connection of the process still reads
    } else {
        const bool reserved = level == SQLITE_LOCK_RESERVED;
        if (!set_lock(fd_, F_WRLCK, reserved ? RESERVED_BYTE : SHARED_FIRST,
                      reserved ? 1 : SHARED_SIZE))
            rc = refused(errno, SQLITE_IOERR_LOCK);
    }
    if (rc == SQLITE_OK)
        mine = level_ = level;
    else if (level == SQLITE_LOCK_EXCLUSIVE)
        mine = level_ = SQLITE_LOCK_PENDING;
    return rc;
}

int DbLocks::unlock(int& mine, int level) {
    if (mine <= level) return SQLITE_OK;
    std::lock_guard guard(mutex_);
    if (mine > SQLITE_LOCK_SHARED) {
        // Back to a read lock over the shared range, then the pending and reserved bytes go.
        if (level == SQLITE_LOCK_SHARED && !set_lock(fd_, F_RDLCK, SHARED_FIRST, SHARED_SIZE))
            return SQLITE_IOERR_RDLOCK;
        if (!set_lock(fd_, F_UNLCK, PENDING_BYTE, 2)) return SQLITE_IOERR_UNLOCK;
        level_ = SQLITE_LOCK_SHARED;
    }
    int rc = SQLITE_OK;
    if (level == SQLITE_LOCK_NONE && --shared_ == 0) {
        if (!set_lock(fd_, F_UNLCK, 0, 0)) rc = SQLITE_IOERR_UNLOCK;
        level_ = SQLITE_LOCK_NONE;
    }
    mine = level;
    return rc;
}

int DbLocks::check_reserved(int* out) {
    std::lock_guard guard(mutex_);
    *out = level_ > SQLITE_LOCK_SHARED;
    if (*out) return SQLITE_OK;
    const int type = other_lock(fd_, F_WRLCK, RESERVED_BYTE, 1);
    if (type < 0) return SQLITE_IOERR_CHECKRESERVEDLOCK;
    *out = type != F_UNLCK;
    return SQLITE_OK;
}

// ---- SharedMemory: SQLite's unix layer's wal-index, one per file for the process
// -----------------

SharedMemory::~SharedMemory() {
    if (fd_ >= 0) close_file(false);
}

int SharedMemory::system_lock(short type, off_t offset, off_t n) {
    return set_lock(fd_, type, offset, n) ? SQLITE_OK : SQLITE_BUSY;
}

int SharedMemory::init_or_join() {
    // No other process has the file open (nobody holds its dead-man switch): this process is the
    // first and clears what a crashed one left. Another that is initialising it holds the switch
    // exclusive: wait (SQLite retries). Otherwise join them, holding the switch shared.
    const int type = other_lock(fd_, F_WRLCK, SHM_DMS, 1);
    int rc = SQLITE_OK;
    if (type < 0) {
        rc = SQLITE_IOERR_LOCK;
    } else if (type == F_UNLCK) {
        if (readonly_) {
            unlocked_ = true;
            return SQLITE_READONLY_CANTINIT;
        }
        rc = system_lock(F_WRLCK, SHM_DMS, 1);
        if (rc == SQLITE_OK) {
            // Cut to 3 bytes (below the header), as SQLite does, not to 0: a trace that it was us.
            int r;
            while ((r = ::ftruncate(fd_, 3)) != 0 && errno == EINTR) {
            }
            if (r != 0) rc = SQLITE_IOERR_SHMOPEN;
        }
    } else if (type == F_WRLCK) {
        rc = SQLITE_BUSY;
    }
    if (rc == SQLITE_OK) rc = system_lock(F_RDLCK, SHM_DMS, 1);
    return rc;
}

int SharedMemory::attach(ShmUser& user, const std::string& db_path, int db_fd) {
    std::lock_guard guard(mutex_);
    int rc = SQLITE_OK;
    if (fd_ < 0) {
        struct stat db {};
        if (::fstat(db_fd, &db) != 0) return SQLITE_IOERR_FSTAT;
        path_ = db_path + "-shm";
        const mode_t mode = db.st_mode & 0777;
        readonly_ = false;
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd_ < 0) return SQLITE_CANTOPEN;
            readonly_ = true;
        } else {
            // A new file gets the database's mode, whatever the process's umask.
            struct stat shm {};
            if (::fstat(fd_, &shm) == 0 && shm.st_size == 0 && (shm.st_mode & 0777) != mode)
                (void)::fchmod(fd_, mode);
        }
        // As root, the file stays usable by the database's owner.
        if (::geteuid() == 0) (void)!::fchown(fd_, db.st_uid, db.st_gid);
        rc = init_or_join();
        if (rc != SQLITE_OK && rc != SQLITE_READONLY_CANTINIT) {
            close_file(false);
            return rc;
        }
    }
    user = ShmUser{};
    user.attached = true;
    users_.push_back(&user);
    return rc;
}

int SharedMemory::map(ShmUser& user, const std::string& db_path, int db_fd, int region, int size,
                      bool extend, void volatile** out) {
    *out = nullptr;
    if (!user.attached) {
        if (int rc = attach(user, db_path, db_fd); rc != SQLITE_OK) return rc;
    }
    std::lock_guard guard(mutex_);
    const auto grow = [&]() -> int {
        if (unlocked_) {
            if (int rc = init_or_join(); rc != SQLITE_OK) return rc;
            unlocked_ = false;
        }
        if (regions_.empty()) {
            const long page = ::sysconf(_SC_PAGESIZE);
            regions_per_map_ = page > size ? static_cast<int>(page / size) : 1;
        }
        const int wanted = ((region + regions_per_map_) / regions_per_map_) * regions_per_map_;
        if (static_cast<int>(regions_.size()) >= wanted) return SQLITE_OK;
        if (!intera()) return SQLITE_IOERR_SHMSIZE;
        region_size_ = size;
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return SQLITE_IOERR_SHMSIZE;
        const off_t bytes = static_cast<off_t>(wanted) * size;
        if (st.st_size < bytes) {
            if (!extend) return SQLITE_OK;
            // The last byte of each new page written: the file system gives the pages now, not at
            // a first touch through the map, where a full disk would end the process (SIGBUS).
            constexpr off_t kPage = 4096;
            for (off_t pg = st.st_size / kPage; pg < bytes / kPage; ++pg) {
                ssize_t w;
                while ((w = ::pwrite(fd_, "", 1, pg * kPage + kPage - 1)) < 0 && errno == EINTR) {
                }
                if (w != 1) return SQLITE_IOERR_SHMSIZE;
            }
        }
        if (riserva_ == nullptr) {
            void* r = ::mmap(nullptr, RISERVA, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (r == MAP_FAILED) return SQLITE_IOERR_SHMMAP;
            riserva_ = static_cast<char*>(r);
            slot_ = sigbus::registra_memoria(riserva_, RISERVA);
        }
        const int prot = readonly_ ? PROT_READ : PROT_READ | PROT_WRITE;
        while (static_cast<int>(regions_.size()) < wanted) {
            const std::size_t n = static_cast<std::size_t>(size) * regions_per_map_;
            const std::size_t da = static_cast<std::size_t>(size) * regions_.size();
            void* p = da + n <= RISERVA
                          ? ::mmap(riserva_ + da, n, prot, MAP_SHARED | MAP_FIXED, fd_,
                                   static_cast<off_t>(da))
                          : ::mmap(nullptr, n, prot, MAP_SHARED, fd_, static_cast<off_t>(da));
            if (p == MAP_FAILED) return SQLITE_IOERR_SHMMAP;
            if (da + n > RISERVA) fuori_.emplace_back(static_cast<char*>(p), n);
            for (int i = 0; i < regions_per_map_; ++i)
                regions_.push_back(static_cast<char*>(p) + static_cast<std::size_t>(size) * i);
        }
        return SQLITE_OK;
    };
    int rc = grow();
    if (static_cast<int>(regions_.size()) > region) *out = regions_[region];
    if (readonly_ && rc == SQLITE_OK) rc = SQLITE_READONLY;
    return rc;
}

bool SharedMemory::intera() {
    if (corta_) return false;
    const off_t mappati = static_cast<off_t>(regions_.size()) * region_size_;
    if (mappati == 0) return true;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size >= mappati) return true;
    corta_ = std::pair{st.st_size, mappati};
    return false;
}

bool SharedMemory::colpita() {
    std::lock_guard guard(mutex_);
    return colpita_ || sigbus::colpita(slot_);
}

std::optional<std::pair<off_t, off_t>> SharedMemory::accorciata() {
    std::lock_guard guard(mutex_);
    return corta_;
}

int SharedMemory::lock(ShmUser& user, int offset, int n, int flags) {
    if (!user.attached) return SQLITE_IOERR_SHMLOCK;
    const auto mask = static_cast<std::uint16_t>((1u << (offset + n)) - (1u << offset));
    std::lock_guard guard(mutex_);
    if (!(flags & SQLITE_SHM_UNLOCK)) {
        // Nothing more through a stopped database's index, nor through one cut under the process:
        // looked at as a read transaction begins (its read mark: every transaction takes one
        // before it reads the index), or a checkpoint or a recovery.
        if (fermata_.load()) return SQLITE_BUSY;
        if (offset != 0 && !intera()) return SQLITE_IOERR_SHMSIZE;
    }
    if (flags & SQLITE_SHM_UNLOCK) {
        // The process's lock stays while another of its connections holds the slot shared.
        std::uint16_t others = 0;
        for (const ShmUser* u : users_)
            if (u != &user) others |= u->shared;
        if ((mask & others) == 0) {
            if (int rc = system_lock(F_UNLCK, SHM_BASE + offset, n); rc != SQLITE_OK) return rc;
        }
        user.exclusive &= static_cast<std::uint16_t>(~mask);
        user.shared &= static_cast<std::uint16_t>(~mask);
        return SQLITE_OK;
    }
    if (flags & SQLITE_SHM_SHARED) {
        std::uint16_t shared = 0;
        for (const ShmUser* u : users_) {
            if (u->exclusive & mask) return SQLITE_BUSY;
            shared |= u->shared;
        }
        if ((shared & mask) == 0) {
            if (int rc = system_lock(F_RDLCK, SHM_BASE + offset, n); rc != SQLITE_OK) return rc;
        }
        user.shared |= mask;
        return SQLITE_OK;
    }
    for (const ShmUser* u : users_)
        if ((u->exclusive & mask) || (u->shared & mask)) return SQLITE_BUSY;
    if (int rc = system_lock(F_WRLCK, SHM_BASE + offset, n); rc != SQLITE_OK) return rc;
    user.exclusive |= mask;
    return SQLITE_OK;
}

void SharedMemory::barrier() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::lock_guard guard(mutex_);
}

void SharedMemory::unmap(ShmUser& user, bool remove) {
    if (!user.attached) return;
    std::lock_guard guard(mutex_);
    users_.erase(std::remove(users_.begin(), users_.end(), &user), users_.end());
    user = ShmUser{};
    if (users_.empty()) close_file(remove);
}

int SharedMemory::external_reader(const ShmUser& user, int* out) {
    *out = 0;
    if (!user.attached) return SQLITE_OK;
    std::lock_guard guard(mutex_);
    // The read-mark slots past the first three: held by a process with a read transaction open.
    const int type = other_lock(fd_, F_WRLCK, SHM_BASE + 3, SQLITE_SHM_NLOCK - 3);
    if (type < 0) return SQLITE_IOERR_LOCK;
    *out = type != F_UNLCK;
    return SQLITE_OK;
}

bool SharedMemory::esclusivo(int slot) {
    std::lock_guard guard(mutex_);
    for (const ShmUser* u : users_)
        if (u->exclusive & (1u << slot)) return true;
    return false;
}

void SharedMemory::close_file(bool remove) {
    // Removed only by the last connection of the last process (SQLite asks for it after taking
    // the database exclusive), before the close lets go of the dead-man switch.
    if (remove) (void)::unlink(path_.c_str());
    // Off the handler's table before the memory and the descriptor go.
    if (sigbus::colpita(slot_)) colpita_ = true;
    sigbus::togli_memoria(std::exchange(slot_, -1));
    if (riserva_ != nullptr) ::munmap(std::exchange(riserva_, nullptr), RISERVA);
    for (const auto& [p, n] : fuori_) ::munmap(p, n);
    fuori_.clear();
    regions_.clear();
    ::close(fd_);
    fd_ = -1;
    readonly_ = false;
    unlocked_ = false;
}

}  // namespace store::locks
