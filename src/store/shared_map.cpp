#include "store/shared_map.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/file_locks.hpp"
#include "store/open.hpp"
#include "store/sigbus.hpp"

namespace store {

// ---- A file cut under its map -------------------------------------------------------------------
//
// SQLite reads a page handed out of a map through plain pointers, anywhere in its code. A page
// past the file's end (a file another program cut, or rewrote shorter) or one the disk cannot read
// raises SIGBUS at that read, where no size check made before it can help (the file may be cut
// right after) and nothing can unwind out of SQLite. So the process's maps are listed where a
// signal handler can read them (a fixed table of words), and on SIGBUS inside one of them the
// handler counts the fault, marks the map cut, and maps zero pages over the map from the faulting
// page to its end (an anonymous private mapping, MAP_FIXED, made by the system call itself), then
// returns: the read runs again and finds zeros. Every SQLite call of the core goes through
// store::sql, which answers "db/corrupt" for a call during which a fault was counted since its
// statement began, and refuses the commit of a transaction during which one was (sqlite.cpp):
// whatever SQLite made of the zeros never reaches a caller or the file, and the file is stopped
// (nota_guasti, from store::sql once the call has ended). A map marked cut hands out no page any
// more (SQLite reads the file instead, as without a map). The same handler serves the maps of the
// shared-memory files (sigbus.hpp, file_locks.cpp). It uses only atomic words and system calls; a
// SIGBUS outside the maps goes to the handler there was before (the sanitizers') or ends the
// process as it would have.

namespace {

// As many maps as the process may hold at once (files open: the database, a restore's own, the
// copies before a migration); past it a file gets no map and is read as without one.
constexpr std::size_t MAX_MAPS = 64;
constexpr std::uintptr_t MAP_BYTES = static_cast<std::uintptr_t>(MMAP_SIZE_BYTES);

struct Segno {
    std::atomic<std::uintptr_t> base{0};  // 0: a free entry
    std::atomic<bool> cut{false};         // a fault was met in it
};
// A shared-memory file's map (sigbus.hpp).
struct Memoria {
    std::atomic<std::uintptr_t> base{0};  // 0: a free entry
    std::atomic<std::size_t> riservati{0};
    std::atomic<bool> colpita{false};
};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free &&
              std::atomic<std::size_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free &&
              std::atomic<std::uint64_t>::is_always_lock_free);

Segno segni[MAX_MAPS];
Memoria memorie[MAX_MAPS];
std::mutex memorie_mutex;  // who takes a free entry of `memorie` (never the handler)
std::atomic<std::uint64_t> guasti{0};
struct sigaction prima_di_noi {};
std::uintptr_t pagina = 4096;

// A fault in a database file's map: zeros of the process's own from the page on.
bool su_mappa(std::uintptr_t a) {
    for (Segno& s : segni) {
        const std::uintptr_t base = s.base.load(std::memory_order_acquire);
        if (base == 0 || a < base || a - base >= MAP_BYTES) continue;
        // Counted before the zeros are there: whoever reads them finds the count moved.
        s.cut.store(true);
        guasti.fetch_add(1);
        const std::uintptr_t da = a & ~(pagina - 1);
        const int errno_prima = errno;
        const long r = ::syscall(SYS_mmap, da, base + MAP_BYTES - da, PROT_READ,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
        errno = errno_prima;
        return r != -1;
    }
    return false;
}

// A fault in a shared-memory file's map: a zero page of the process's own over the faulting page.
// The file itself is not written: the database stops before anything read through the cut index
// is committed (store::sql, nota_guasti).
bool su_memoria(std::uintptr_t a) {
    for (Memoria& m : memorie) {
        const std::uintptr_t base = m.base.load(std::memory_order_acquire);
        if (base == 0 || a < base || a - base >= m.riservati.load()) continue;
        // Counted before the zeros are there: whoever reads them finds the count moved.
        m.colpita.store(true);
        guasti.fetch_add(1);
        const std::uintptr_t da = a & ~(pagina - 1);
        const int errno_prima = errno;
        const long r = ::syscall(SYS_mmap, da, pagina, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        errno = errno_prima;
        return r != -1;
    }
    return false;
}

void su_sigbus(int sig, siginfo_t* info, void* contesto) {
    if (info != nullptr && info->si_code > 0) {  // a fault, not a signal someone sent
        const auto a = reinterpret_cast<std::uintptr_t>(info->si_addr);
        if (su_mappa(a) || su_memoria(a)) return;
    }
    // Not a page of a map: as before this handler.
    if ((prima_di_noi.sa_flags & SA_SIGINFO) != 0 && prima_di_noi.sa_sigaction != nullptr) {
        prima_di_noi.sa_sigaction(sig, info, contesto);
        return;
    }
    if ((prima_di_noi.sa_flags & SA_SIGINFO) == 0 && prima_di_noi.sa_handler != SIG_DFL &&
        prima_di_noi.sa_handler != SIG_IGN) {
        prima_di_noi.sa_handler(sig);
        return;
    }
    // The default action: a fault comes again as the handler returns, and ends the process.
    struct sigaction predefinita {};
    predefinita.sa_handler = SIG_DFL;
    sigemptyset(&predefinita.sa_mask);
    ::sigaction(SIGBUS, &predefinita, nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

}  // namespace

namespace sigbus {

void installa() {
    static std::once_flag una_volta;
    std::call_once(una_volta, [] {
        pagina = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        ::sigaction(SIGBUS, nullptr, &prima_di_noi);
        struct sigaction sa {};
        sa.sa_sigaction = su_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, nullptr);
    });
}

void conta() {
    guasti.fetch_add(1);
}

int registra_memoria(char* base, std::size_t riservati) {
    installa();
    std::lock_guard lock(memorie_mutex);
    for (std::size_t i = 0; i < MAX_MAPS; ++i) {
        Memoria& m = memorie[i];
        if (m.base.load() != 0) continue;
        m.riservati.store(riservati);
        m.colpita.store(false);
        m.base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void togli_memoria(int slot) {
    if (slot < 0) return;
    std::lock_guard lock(memorie_mutex);
    memorie[slot].base.store(0, std::memory_order_release);
}

bool colpita(int slot) {
    return slot >= 0 && memorie[slot].colpita.load();
}

}  // namespace sigbus

// The layer's own types that the entry holds (not in an anonymous namespace: the entry is not).
namespace strato {

struct File;

// The write-ahead log's index as the shared-memory file holds it (SQLite's wal-index: two copies
// of its header, then the checkpoint's counters), and a frame's header in the log itself.
constexpr std::size_t INDICE_BYTE = 136;
constexpr off_t LOG_TESTA = 32;
constexpr off_t FRAME_TESTA = 24;

struct IndiceLog {
    std::uint32_t pagina = 0;    // the page size
    std::uint32_t mx = 0;        // frames of the log, to its last commit
    std::uint32_t pagine = 0;    // the database's pages at that commit
    std::uint32_t riempito = 0;  // frames already in the file (a checkpoint's)
    unsigned char sale[8]{};     // the log's salts: its frames carry them
};

// What the layer knows of one database file (shared_map.hpp), under `mutex`.
struct Salute {
    std::mutex mutex;
    bool noto = false;                   // page 1 and the least size are known
    std::vector<unsigned char> pagina1;  // page 1 as the process last wrote or read it
    std::vector<unsigned char> letta;    // room to read a page
    sqlite3_int64 fondo = 0;             // the least size the file may have
    // The log when the file was last found whole.
    bool log_noto = false;
    unsigned char sale[8]{};
    std::uint32_t riempito = 0;
    int fd_shm = -1;  // the shared-memory file, read for the log's index (opened once)
    // The log, read for its header: the file under its name when last looked at.
    int fd_wal = -1;
    dev_t wal_dev = 0;
    ino_t wal_ino = 0;
    // The last look at the log for a file shorter than `fondo` (it reads the frames' headers).
    struct {
        sqlite3_int64 size = -1;
        IndiceLog indice;
        bool nel_log = false;
    } ultimo;
    // The witness: the page the process's checkpoints wrote last (0: none since the entry was
    // made), as they wrote it.
    std::uint32_t testimone = 0;
    std::vector<unsigned char> testimonianza;
    // The last frame the log's index says a checkpoint copied (by its log's salts and number):
    // its page and bytes, whether the file must hold them (no later frame of the log holds the
    // page again), and up to which frame the log was looked through for that.
    struct {
        unsigned char sale[8]{};
        std::uint32_t frame = 0;
        std::uint32_t pagina = 0;
        std::vector<unsigned char> bytes;
        bool vale = false;
        std::uint32_t fino = 0;
    } copiato;
    // What the last look that failed found, and where.
    Parte parte = Parte::database;
    std::string trovato;
    // The file as a look found it whole (its size and times): while they stay, nothing has written
    // into it since, and the next look leaves its pages alone. Kept only when the look came a
    // while after the file's last change: a change after it is then later than the file's times,
    // whose clock runs in ticks of a few milliseconds.
    struct {
        bool vale = false;
        off_t size = 0;
        timespec mtime{}, ctime{};
    } visto;
};

}  // namespace strato

// One database file's entry, shared by every connection of the process to that file (same device
// and inode): its map, the locks of SQLite's protocol on it and on its shared-memory file, taken
// through the entry's own descriptor (file_locks.hpp), and what the process knows of the file. It
// lives until its last user closes.
//
// The descriptor is opened only for a file that has no entry yet and closed with the entry's last
// user: where the locks are POSIX ones after all (no open-file-description locks here), they go
// with ANY descriptor of the file that the process closes.
struct FileDb {
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
    std::string path;  // as the first user's connection named it
    const unsigned char* base =
        nullptr;  // null: no map could be made; the users map for themselves
    sqlite3_int64 length = 0;
    int users = 0;
    std::vector<int> spare;  // descriptors opened while the file was renamed over: closed last
    int segno = -1;          // the map's entry in `segni`
    // Open-file-description locks serve here: the layer takes the locks itself; otherwise SQLite's
    // own layer takes its POSIX locks, as each connection's file.
    bool ofd = false;
    locks::DbLocks locks;
    locks::SharedMemory shm;
    std::atomic<bool> wal = false;  // SQLite uses the log (it asked for the shared memory)
    std::atomic<int> rinvii = 0;    // RinvioCheckpoint alive for it
    strato::Salute salute;
    // Stopped (shared_map.hpp): set once, never cleared; `fermo_info` written before it is set.
    std::atomic<bool> fermo = false;
    std::mutex fermo_mutex;
    std::optional<Fermo> fermo_info;

    FileDb(dev_t d, ino_t i, int f, std::string p)
        : dev(d), ino(i), fd(f), path(std::move(p)), locks(f) {}
};

namespace {

using strato::File;
using strato::FRAME_TESTA;
using strato::INDICE_BYTE;
using strato::IndiceLog;
using strato::LOG_TESTA;
using strato::Salute;

// A file stopped in this run: it stays stopped when its last connection closes and it is opened
// again. The descriptor keeps the file's inode from passing to another file meanwhile.
struct Fermato {
    dev_t dev;
    ino_t ino;
    int fd;
    Fermo fermo;
};

// The maps of the process by file, built at first use and never destroyed: connections may be
// opened by objects made before main and closed by ones destroyed after it.
struct Maps {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, FileDb*> by_file;
    std::vector<Fermato> fermati;
    std::function<void(const Fermo&)> ascolta;
};
Maps& all_maps() {
    static auto* const maps = new Maps();
    return *maps;
}

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Reads all of `n` bytes at `off`.
bool leggi_tutto(int fd, void* buf, std::size_t n, off_t off) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        off += r;
    }
    return true;
}

// The file's page 1 and least size as it is now (when its entry is made, or first looked at).
void impara(Salute& s, int fd) {
    struct stat st {};
    unsigned char testa[100];
    if (::fstat(fd, &st) != 0 || !leggi_tutto(fd, testa, sizeof testa, 0)) return;
    const std::uint32_t misura = (std::uint32_t{testa[16]} << 8) | testa[17];
    const std::uint32_t p = misura == 1 ? 65536 : misura;
    if (p < 512 || (p & (p - 1)) != 0 || st.st_size < p) return;
    s.pagina1.resize(p);
    if (!leggi_tutto(fd, s.pagina1.data(), p, 0)) return;
    s.fondo = st.st_size;
    s.noto = true;
}

// The log's index, as the shared-memory file holds it now; nullopt when it cannot be read whole
// and consistent (being written: tried again a few times; cut; not made yet).
std::optional<IndiceLog> leggi_indice(Salute& s, const std::string& db) {
    if (s.fd_shm < 0) s.fd_shm = ::open((db + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (s.fd_shm < 0) return std::nullopt;
    unsigned char b[INDICE_BYTE];
    for (int prova = 0; prova < 100; ++prova) {
        if (!leggi_tutto(s.fd_shm, b, sizeof b, 0)) return std::nullopt;
        // Written in the machine's order, the second copy first; read so, the first first.
        if (std::memcmp(b, b + 48, 48) != 0) {
            ::sched_yield();
            continue;
        }
        if (b[12] == 0) return std::nullopt;  // not made (all zeros: rebuilt at the next read)
        const auto u32 = [&](std::size_t off) {
            std::uint32_t v;
            std::memcpy(&v, b + off, 4);
            return v;
        };
        std::uint16_t misura;
        std::memcpy(&misura, b + 14, 2);
        IndiceLog i;
        i.pagina = (misura & 0xfe00u) + ((misura & 1u) << 16);
        i.mx = u32(16);
        i.pagine = u32(20);
        std::memcpy(i.sale, b + 32, 8);
        i.riempito = u32(96);
        if (i.pagina < 512 || i.riempito > i.mx) {
            ::sched_yield();
            continue;
        }
        return i;
    }
    return std::nullopt;
}

// Calls f(frame, page) for the frames (da, a] of the log at `wal`: false when one of them cannot be
// read or is not of the log the index describes (its salts).
template <class F>
bool scorri_log(int wal, const IndiceLog& i, std::uint32_t da, std::uint32_t a, F&& f) {
    const off_t passo = FRAME_TESTA + i.pagina;
    for (std::uint32_t n = da + 1; n <= a; ++n) {
        unsigned char testa[FRAME_TESTA];
        if (!leggi_tutto(wal, testa, sizeof testa, LOG_TESTA + static_cast<off_t>(n - 1) * passo))
            return false;
        if (std::memcmp(testa + 8, i.sale, 8) != 0) return false;
        f(n, be32(testa));
    }
    return true;
}

class LogAperto {
  public:
    explicit LogAperto(const std::string& db)
        : fd_(::open((db + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {}
    ~LogAperto() {
        if (fd_ >= 0) ::close(fd_);
    }
    LogAperto(const LogAperto&) = delete;
    LogAperto& operator=(const LogAperto&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Whether every page of the database past the first `size` bytes of the file is in a frame of the
// log that no checkpoint has copied yet (the next one writes it), the page SQLite never writes (at
// PENDING_BYTE) aside.
bool pagine_nel_log(const std::string& db, const IndiceLog& i, sqlite3_int64 size) {
    const auto nel_file = static_cast<std::uint32_t>(size / i.pagina);
    if (i.pagine <= nel_file) return true;
    std::vector<bool> manca(i.pagine - nel_file, true);
    std::size_t mancano = manca.size();
    const auto segna = [&](std::uint32_t p) {
        if (p > nel_file && p <= i.pagine && manca[p - nel_file - 1]) {
            manca[p - nel_file - 1] = false;
            --mancano;
        }
    };
    segna(static_cast<std::uint32_t>(locks::PENDING_BYTE / i.pagina) + 1);
    LogAperto wal(db);
    if (wal.fd() < 0) return false;
    return scorri_log(wal.fd(), i, i.riempito, i.mx,
                      [&](std::uint32_t, std::uint32_t p) { segna(p); }) &&
           mancano == 0;
}

void impara_log(Salute& s, const IndiceLog& i) {
    s.log_noto = true;
    std::memcpy(s.sale, i.sale, sizeof s.sale);
    s.riempito = i.riempito;
}

// Whether the newest frame of page `pg` that a checkpoint copied into the file since the process
// last looked (frames past `s.riempito` up to the index's) holds `bytes`: another SQLite's
// checkpoint wrote the page so.
bool copiata_da_checkpoint(const FileDb& m, const IndiceLog& indice, std::uint32_t pg,
                           const std::vector<unsigned char>& bytes) {
    const Salute& s = m.salute;
    LogAperto wal(m.path);
    std::uint32_t ultimo = 0;
    if (wal.fd() < 0 || !scorri_log(wal.fd(), indice, s.riempito, indice.riempito,
                                    [&](std::uint32_t n, std::uint32_t p) {
                                        if (p == pg) ultimo = n;
                                    }))
        return false;
    if (ultimo == 0) return false;
    const std::size_t p = bytes.size();
    std::vector<unsigned char> copiata(p);
    return leggi_tutto(wal.fd(), copiata.data(), p,
                       LOG_TESTA + static_cast<off_t>(ultimo - 1) * (FRAME_TESTA + indice.pagina) +
                           FRAME_TESTA) &&
           copiata == bytes;
}

// The file against the last frame of the log that a checkpoint (of any process) copied into it:
// the newest copy of its page up to there, so the file holds that page as the frame does, unless
// the page is past the database's end or a later frame of the log holds it again (a later
// checkpoint may be writing it). A copy of the file made before that checkpoint and put back lacks
// it, whatever its page 1. What the frame holds is read once; each look reads the page of the file
// and the headers of the frames added since; nothing is concluded while the index changes under
// the look.
StatoFile guarda_copiato(FileDb& m, const IndiceLog& indice, sqlite3_int64 size) {
    Salute& s = m.salute;
    auto& c = s.copiato;
    const std::uint32_t f = indice.riempito;
    const std::size_t p = indice.pagina;
    if (f == 0 || p != s.pagina1.size()) return StatoFile::intero;
    LogAperto wal(m.path);
    if (wal.fd() < 0) return StatoFile::intero;  // the log's own look tells what is wrong with it
    if (c.frame != f || std::memcmp(c.sale, indice.sale, 8) != 0) {
        std::uint32_t pg = 0;
        if (!scorri_log(wal.fd(), indice, f - 1, f,
                        [&](std::uint32_t, std::uint32_t q) { pg = q; }))
            return StatoFile::intero;
        c.bytes.resize(p);
        if (!leggi_tutto(wal.fd(), c.bytes.data(), p,
                         LOG_TESTA + static_cast<off_t>(f - 1) * (FRAME_TESTA + p) + FRAME_TESTA))
            return StatoFile::intero;
        std::memcpy(c.sale, indice.sale, 8);
        c.frame = f;
        c.pagina = pg;
        c.vale = pg != 0 && pg <= indice.pagine;
        c.fino = f;
    }
    if (!c.vale) return StatoFile::intero;
    if (indice.mx > c.fino) {
        bool ancora = false;
        if (!scorri_log(wal.fd(), indice, c.fino, indice.mx,
                        [&](std::uint32_t, std::uint32_t q) { ancora = ancora || q == c.pagina; }))
            return StatoFile::intero;
        c.fino = indice.mx;
        if (ancora) {
            c.vale = false;
            return StatoFile::intero;
        }
    }
    if (size < static_cast<sqlite3_int64>(c.pagina) * static_cast<sqlite3_int64>(p))
        return StatoFile::intero;  // the look of the file's size tells
    s.letta.resize(p);
    if (!leggi_tutto(m.fd, s.letta.data(), p, static_cast<off_t>(c.pagina - 1) * p))
        return StatoFile::intero;
    if (s.letta == c.bytes) return StatoFile::intero;
    const auto dopo = leggi_indice(s, m.path);
    if (!dopo || dopo->riempito != f || dopo->mx != indice.mx ||
        std::memcmp(dopo->sale, indice.sale, 8) != 0)
        return StatoFile::intero;
    s.trovato = fmt::format(
        "la sua pagina {} non e' quella che il registro dice copiata nel file: sostituito da una "
        "copia piu' vecchia o da un altro file",
        c.pagina);
    return StatoFile::sostituito;
}

// The log against its index: at least as long as the frames the index counts, and headed by the
// index's salts (every frame carries them). Nothing when it is so (or while another connection
// keeps changing the index: judged at the next look); otherwise what was found.
std::optional<std::pair<StatoFile, std::string>> guarda_log(Salute& s, const std::string& db,
                                                            std::optional<IndiceLog> gia_letto,
                                                            bool scrittore) {
    for (int prova = 0; prova < 20; ++prova) {
        const auto prima = prova == 0 && gia_letto ? gia_letto : leggi_indice(s, db);
        if (!prima || prima->mx == 0) return std::nullopt;
        sqlite3_int64 lungo = 0;
        unsigned char testa[LOG_TESTA]{};
        bool letta = false;
        // The file under the name now (another program may have deleted or replaced it), kept
        // open from one look to the next while it stays the same.
        struct stat st {};
        if (::stat((db + "-wal").c_str(), &st) == 0) {
            lungo = st.st_size;
            if (s.fd_wal >= 0 && (s.wal_dev != st.st_dev || s.wal_ino != st.st_ino))
                ::close(std::exchange(s.fd_wal, -1));
            if (s.fd_wal < 0) {
                s.fd_wal = ::open((db + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                s.wal_dev = st.st_dev;
                s.wal_ino = st.st_ino;
            }
            letta = s.fd_wal >= 0 && leggi_tutto(s.fd_wal, testa, sizeof testa, 0);
        }
        // The index read again: a checkpoint that started the log again, or cut it (TRUNCATE),
        // since the first reading is no change by another program (nobody does either while the
        // caller holds the log's write lock).
        const auto dopo = scrittore ? prima : leggi_indice(s, db);
        if (!dopo || dopo->mx != prima->mx || std::memcmp(dopo->sale, prima->sale, 8) != 0) {
            ::sched_yield();
            continue;
        }
        const sqlite3_int64 serve =
            LOG_TESTA + static_cast<sqlite3_int64>(prima->mx) * (FRAME_TESTA + prima->pagina);
        if (lungo < serve)
            return std::pair{StatoFile::tagliato,
                             fmt::format("lungo {} byte, mentre il suo indice vi conta {} pagine "
                                         "({} byte): accorciato",
                                         lungo, prima->mx, serve)};
        if (!letta || std::memcmp(testa + 16, prima->sale, 8) != 0)
            return std::pair{StatoFile::sostituito,
                             std::string("non e' il registro che il suo indice descrive: "
                                         "sostituito o scritto da un altro programma")};
        return std::nullopt;
    }
    return std::nullopt;
}

// The look at the database file itself (its size, page 1, the witness, the last copied frame's
// page), `size` long, with the log's index as read now. A failure leaves what was found in
// `salute.trovato`.
StatoFile guarda_file(FileDb& m, sqlite3_int64 size, const std::optional<IndiceLog>& indice) {
    Salute& s = m.salute;
    const auto corto = [&] {
        s.trovato =
            fmt::format("lungo {} byte, mentre deve averne almeno {}: accorciato", size, s.fondo);
        return StatoFile::tagliato;
    };
    if (size < s.fondo) {
        // Shorter than the process left it: whole only when another SQLite's checkpoint made it
        // so, and then the log holds every page past its end.
        auto& u = s.ultimo;
        if (!indice) return corto();
        const bool stessa = u.size == size && u.indice.mx == indice->mx &&
                            u.indice.riempito == indice->riempito &&
                            std::memcmp(u.indice.sale, indice->sale, 8) == 0;
        if (!stessa) {
            u.size = size;
            u.indice = *indice;
            u.nel_log = pagine_nel_log(m.path, *indice, size);
        }
        if (!u.nel_log) return corto();
        s.fondo = size;
    }
    // The log started again since the process looked (another SQLite's checkpoint copied all of it
    // and started it again: the process looks again after each of its own commits): the frames it
    // copied are gone, and a page that changed is taken for theirs.
    const bool ricominciato = indice && (!s.log_noto || std::memcmp(s.sale, indice->sale, 8) != 0 ||
                                         indice->riempito < s.riempito);
    const std::size_t p = s.pagina1.size();
    // Page `pg` against what the process knows of it (`nota`, taken up when another SQLite's
    // checkpoint wrote it so).
    const auto pagina = [&](std::uint32_t pg, std::vector<unsigned char>& nota) {
        s.letta.resize(p);
        if (!leggi_tutto(m.fd, s.letta.data(), p, static_cast<off_t>(pg - 1) * p)) return corto();
        if (s.letta == nota) return StatoFile::intero;
        if (!indice || indice->pagina != p ||
            (!ricominciato && !copiata_da_checkpoint(m, *indice, pg, s.letta))) {
            s.trovato = pg == 1 ? std::string(
                                      "la sua prima pagina non e' quella del database "
                                      "aperto: sostituito da un altro file")
                                : fmt::format(
                                      "la sua pagina {} non e' quella che il programma vi "
                                      "ha scritto per ultima: sostituito da una copia "
                                      "piu' vecchia o da un altro file",
                                      pg);
            return StatoFile::sostituito;
        }
        nota = s.letta;
        return StatoFile::intero;
    };
    if (const StatoFile uno = pagina(1, s.pagina1); uno != StatoFile::intero) return uno;
    if (s.testimone > 1) {
        if (size < static_cast<sqlite3_int64>(s.testimone) * static_cast<sqlite3_int64>(p))
            s.testimone = 0;  // the file shrank past it (and passed the look of its size)
        else if (const StatoFile t = pagina(s.testimone, s.testimonianza); t != StatoFile::intero)
            return t;
    }
    if (indice) return guarda_copiato(m, *indice, size);
    return StatoFile::intero;
}

// The look of `controlla`, under the entry's `salute.mutex`. A failure leaves what was found in
// `salute.trovato` and `salute.parte`.
StatoFile guarda(FileDb& m, bool scrittore) {
    Salute& s = m.salute;
    s.parte = Parte::database;
    struct stat st {};
    if (::fstat(m.fd, &st) != 0) {
        s.trovato = fmt::format("non si legge piu': {}", std::strerror(errno));
        return StatoFile::tagliato;
    }
    const sqlite3_int64 size = st.st_size;
    if (!s.noto) {
        impara(s, m.fd);  // a file that had no page 1 yet
        return StatoFile::intero;
    }
    const auto stesso_tempo = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    const bool invariato = s.visto.vale && s.visto.size == st.st_size &&
                           stesso_tempo(s.visto.mtime, st.st_mtim) &&
                           stesso_tempo(s.visto.ctime, st.st_ctim);
    std::optional<IndiceLog> indice = leggi_indice(s, m.path);
    if (!invariato) {
        if (const StatoFile f = guarda_file(m, size, indice); f != StatoFile::intero) {
            s.visto.vale = false;
            return f;
        }
    }
    if (auto rotto = guarda_log(s, m.path, indice, scrittore)) {
        s.parte = Parte::log;
        s.trovato = std::move(rotto->second);
        return rotto->first;
    }
    if (indice) impara_log(s, *indice);
    if (!invariato) {
        timespec ora{};
        ::clock_gettime(CLOCK_REALTIME, &ora);
        constexpr long MARGINE_NS = 50'000'000;
        const long long da =
            (static_cast<long long>(ora.tv_sec) - st.st_ctim.tv_sec) * 1'000'000'000LL +
            (ora.tv_nsec - st.st_ctim.tv_nsec);
        s.visto = {da > MARGINE_NS, st.st_size, st.st_mtim, st.st_ctim};
    }
    return StatoFile::intero;
}

// A write of SQLite into the file (a checkpoint's, or any in a mode without the log) is what the
// file now has: its page 1, the witness, and at least its size. Under `salute.mutex`.
void nota_scrittura(Salute& s, const void* buf, int n, sqlite3_int64 off) {
    s.fondo = std::max(s.fondo, off + n);
    if (n < 512 || (n & (n - 1)) != 0 || off % n != 0) return;
    const auto* b = static_cast<const unsigned char*>(buf);
    if (off == 0) {
        s.pagina1.assign(b, b + n);
        s.noto = true;
    } else if (s.noto && static_cast<std::size_t>(n) == s.pagina1.size()) {
        s.testimone = static_cast<std::uint32_t>(off / n) + 1;
        s.testimonianza.assign(b, b + n);
    }
}

// The entry of the file at `path`, made when no connection has one yet; null when the file is not a
// regular file that can be opened.
FileDb* acquire(const char* path) {
    struct stat named {};
    if (::stat(path, &named) != 0 || !S_ISREG(named.st_mode)) return nullptr;
    auto& registro = all_maps();
    auto& maps_mutex = registro.mutex;
    auto& maps = registro.by_file;
    std::lock_guard lock(maps_mutex);
    if (auto it = maps.find({named.st_dev, named.st_ino}); it != maps.end()) {
        ++it->second->users;
        return it->second;
    }
    // Read and write where the file allows it: a write lock needs a descriptor open for writing.
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0) st = named;
    const auto key = std::pair{st.st_dev, st.st_ino};
    if (auto it = maps.find(key); it != maps.end()) {
        // Another file came under the name between the two looks, and it has an entry already.
        ++it->second->users;
        it->second->spare.push_back(fd);
        return it->second;
    }
    auto* m = new FileDb(st.st_dev, st.st_ino, fd, path);
    m->users = 1;
    m->ofd = locks::ofd_usable(fd, path);
    impara(m->salute, fd);
    // Stopped earlier in this run: it stays so.
    for (const Fermato& f : registro.fermati) {
        if (f.dev != st.st_dev || f.ino != st.st_ino) continue;
        m->fermo_info = f.fermo;
        m->fermo = true;
        m->shm.ferma();
    }
    // Past the file's end the map only reserves addresses: pages there are never handed out.
    sigbus::installa();
    void* p =
        ::mmap(nullptr, static_cast<std::size_t>(MMAP_SIZE_BYTES), PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
        for (std::size_t i = 0; i < MAX_MAPS; ++i) {
            if (segni[i].base.load() != 0) continue;
            segni[i].cut.store(false);
            segni[i].base.store(reinterpret_cast<std::uintptr_t>(p), std::memory_order_release);
            m->segno = static_cast<int>(i);
            m->base = static_cast<const unsigned char*>(p);
            m->length = MMAP_SIZE_BYTES;
            break;
        }
        if (m->base == nullptr) ::munmap(p, static_cast<std::size_t>(MMAP_SIZE_BYTES));
    }
    maps.emplace(key, m);
    return m;
}

void release(FileDb* m) {
    auto& registro = all_maps();
    auto& maps_mutex = registro.mutex;
    auto& maps = registro.by_file;
    std::lock_guard lock(maps_mutex);
    if (--m->users > 0) return;
    maps.erase({m->dev, m->ino});
    // Off the handler's table first: no connection reads the map any more.
    if (m->segno >= 0) segni[m->segno].base.store(0, std::memory_order_release);
    if (m->base) ::munmap(const_cast<unsigned char*>(m->base), static_cast<std::size_t>(m->length));
    ::close(m->fd);
    if (m->salute.fd_shm >= 0) ::close(m->salute.fd_shm);
    if (m->salute.fd_wal >= 0) ::close(m->salute.fd_wal);
    for (int fd : m->spare) ::close(fd);
    delete m;
}

}  // namespace

// A database file opened through this layer: the system layer's file follows this header in the
// same allocation (the layer's szOsFile covers both).
struct strato::File {
    sqlite3_file base;    // pMethods: METHODS
    FileDb* map;          // the file's entry; without a map every page is read from the file
    sqlite3_int64 limit;  // the connection's PRAGMA mmap_size: no page of the map past it
    sqlite3_int64 size;   // the file's size as last read
    int fetched;          // pages handed out and not given back yet (std::atomic_ref: a remaking
                          // reads it from another thread)
    int level;            // the connection's lock level on the file (SQLITE_LOCK_*)
    // A checkpoint on the connection: 0 none; 1 writing, 2 written (its size and sync to come), the
    // file found whole at its start; -1 refused (the file failed a look): its writes, its cut and
    // its sync fail, and the log keeps its frames.
    int ckpt;
    locks::ShmUser shm;  // the slots of the shared-memory file it holds
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
static_assert(sizeof(File) % 8 == 0, "the system layer's file follows the header 8-aligned");

namespace {

// Whether the connection reads through the shared map (else it reads every page from the file).
bool mapped(const File& f) {
    return f.map != nullptr && f.map->base != nullptr;
}

std::atomic_ref<int> fuori(File& f) {
    return std::atomic_ref<int>(f.fetched);
}

// Whether the layer takes the connection's locks (else the system layer takes its own).
bool locking(const File& f) {
    return f.map != nullptr && f.map->ofd;
}

// Bytes of the file that must follow a page handed out of the map.
constexpr sqlite3_int64 MAP_TAIL = 256;

File* of(sqlite3_file* f) {
    return reinterpret_cast<File*>(f);
}
const sqlite3_io_methods& real_methods(sqlite3_file* f) {
    return *of(f)->real()->pMethods;
}

sqlite3_int64 file_size(const FileDb& m) {
    struct stat st {};
    return ::fstat(m.fd, &st) == 0 ? static_cast<sqlite3_int64>(st.st_size) : 0;
}

int x_close(sqlite3_file* f) {
    File* file = of(f);
    if (locking(*file)) {
        // As the system layer does at a close: whatever the connection still holds goes.
        file->map->shm.unmap(file->shm, false);
        (void)file->map->locks.unlock(file->level, SQLITE_LOCK_NONE);
    }
    const int rc = real_methods(f).xClose(file->real());
    if (file->map) release(std::exchange(file->map, nullptr));
    return rc;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    File* file = of(f);
    const int rc = real_methods(f).xRead(file->real(), buf, n, off);
    if (rc == SQLITE_IOERR_SHORT_READ && file->map && file->map->wal.load()) {
        // Less file than SQLite knows of (it reads no page past the database's end): the file was
        // cut, and the zeros SQLite gets for the rest are no page of it. Counted as a fault of the
        // map: the call that read them answers an error and commits nothing; the file stops.
        FileDb& m = *file->map;
        sqlite3_int64 fondo = 0;
        {
            std::lock_guard lock(m.salute.mutex);
            fondo = m.salute.fondo;
        }
        if (off < fondo) {
            sigbus::conta();
            ferma(m, Parte::database,
                  fmt::format("una lettura alla posizione {} e' tornata corta: il file e' lungo "
                              "{} byte, mentre deve averne almeno {}",
                              off, file_size(m), fondo));
        }
    }
    return rc;
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    File* file = of(f);
    if (file->ckpt < 0) return SQLITE_IOERR_WRITE;
    if (!file->map) return real_methods(f).xWrite(file->real(), buf, n, off);
    FileDb& m = *file->map;
    if (m.fermo.load()) return SQLITE_IOERR_WRITE;
    std::unique_lock lock(m.salute.mutex);
    if (file->ckpt > 0) {
        // Each page of a checkpoint goes into a file no shorter than it must be: one cut while the
        // checkpoint writes stops it at the next page.
        struct stat st {};
        if (::fstat(m.fd, &st) != 0 || st.st_size < m.salute.fondo) {
            file->ckpt = -1;
            const std::string trovato = fmt::format(
                "lungo {} byte mentre un checkpoint lo scriveva, e deve averne almeno {}: "
                "accorciato",
                st.st_size, m.salute.fondo);
            lock.unlock();
            ferma(m, Parte::database, trovato);
            return SQLITE_IOERR_WRITE;
        }
    }
    const int rc = real_methods(f).xWrite(file->real(), buf, n, off);
    if (rc == SQLITE_OK) nota_scrittura(m.salute, buf, n, off);
    return rc;
}
// The end of a checkpoint (its cut of the file to the database's size, its sync): refused when it
// was refused, or when the file is no longer whole now that it has written (cut meanwhile).
bool fine_checkpoint_rifiutata(File& file) {
    if (file.ckpt == 0) return false;
    const bool rifiutata =
        file.ckpt < 0 || (file.map != nullptr && controlla(*file.map) != StatoFile::intero);
    file.ckpt = rifiutata ? -1 : file.ckpt;
    return rifiutata;
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    File* file = of(f);
    if (fine_checkpoint_rifiutata(*file)) {
        file->ckpt = 0;
        return SQLITE_IOERR_TRUNCATE;
    }
    if (!file->map) return real_methods(f).xTruncate(file->real(), size);
    if (file->map->fermo.load()) return SQLITE_IOERR_TRUNCATE;
    Salute& s = file->map->salute;
    std::lock_guard lock(s.mutex);
    const int rc = real_methods(f).xTruncate(file->real(), size);
    if (rc == SQLITE_OK) {
        file->size = std::min(file->size, size);
        s.fondo = size;
        if (static_cast<sqlite3_int64>(s.testimone) *
                static_cast<sqlite3_int64>(s.testimonianza.size()) >
            size)
            s.testimone = 0;
    }
    return rc;
}
int x_sync(sqlite3_file* f, int flags) {
    File* file = of(f);
    const bool rifiutata = fine_checkpoint_rifiutata(*file);
    file->ckpt = 0;
    if (rifiutata) return SQLITE_IOERR_FSYNC;
    return real_methods(f).xSync(file->real(), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_methods(f).xFileSize(of(f)->real(), size);
}
int x_lock(sqlite3_file* f, int level) {
    File* file = of(f);
    // A stopped file is taken by nobody of the process for itself: SQLite's close would checkpoint
    // it and delete its log.
    if (level == SQLITE_LOCK_EXCLUSIVE && file->map && file->map->fermo.load()) return SQLITE_BUSY;
    if (locking(*file)) return file->map->locks.lock(file->level, level);
    return real_methods(f).xLock(file->real(), level);
}
int x_unlock(sqlite3_file* f, int level) {
    File* file = of(f);
    if (locking(*file)) return file->map->locks.unlock(file->level, level);
    return real_methods(f).xUnlock(file->real(), level);
}
int x_check_reserved_lock(sqlite3_file* f, int* out) {
    File* file = of(f);
    if (locking(*file)) return file->map->locks.check_reserved(out);
    return real_methods(f).xCheckReservedLock(file->real(), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
    File* file = of(f);
    if (op == SQLITE_FCNTL_CKPT_START && file->map) {
        // A checkpoint begins to write the log into the file: only into the file the log belongs
        // to, whole (shared_map.hpp).
        file->map->wal = true;
        file->ckpt = controlla(*file->map) == StatoFile::intero ? 1 : -1;
        return SQLITE_OK;
    }
    if (op == SQLITE_FCNTL_CKPT_DONE) {
        if (file->ckpt > 0) file->ckpt = 2;
        return SQLITE_OK;
    }
    if (op == SQLITE_FCNTL_EXTERNAL_READER && locking(*file))
        return file->map->shm.external_reader(file->shm, static_cast<int*>(arg));
    if (op == SQLITE_FCNTL_MMAP_SIZE) {
        // As the system layer answers it: the limit before, a new one taken while no page is out.
        // Never handed on: the system layer's own map would read past a cut file unguarded.
        auto* wanted = static_cast<sqlite3_int64*>(arg);
        const sqlite3_int64 asked = *wanted;
        *wanted = file->limit;
        if (asked >= 0 && mapped(*file) && fuori(*file).load() == 0)
            file->limit = std::min(asked, file->map->length);
        return SQLITE_OK;
    }
    return real_methods(f).xFileControl(file->real(), op, arg);
}
int x_sector_size(sqlite3_file* f) {
    return real_methods(f).xSectorSize(of(f)->real());
}
int x_device_characteristics(sqlite3_file* f) {
    return real_methods(f).xDeviceCharacteristics(of(f)->real());
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
    File* file = of(f);
    if (file->map) file->map->wal = true;
    if (locking(*file))
        return file->map->shm.map(file->shm, file->map->path, file->map->fd, region, size,
                                  extend != 0, p);
    return real_methods(f).xShmMap(file->real(), region, size, extend, p);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    File* file = of(f);
    if (locking(*file)) return file->map->shm.lock(file->shm, offset, n, flags);
    return real_methods(f).xShmLock(file->real(), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
    File* file = of(f);
    if (locking(*file))
        file->map->shm.barrier();
    else
        real_methods(f).xShmBarrier(file->real());
}
int x_shm_unmap(sqlite3_file* f, int remove) {
    File* file = of(f);
    if (remove != 0 && file->map) {
        // SQLite deletes the log and its index itself (the database leaves WAL mode, or its last
        // connection of all closes): nothing of them is looked at until it makes them again, and
        // the index is opened anew then.
        FileDb& m = *file->map;
        std::lock_guard lock(m.salute.mutex);
        m.wal = false;
        m.salute.log_noto = false;
        if (m.salute.fd_shm >= 0) ::close(std::exchange(m.salute.fd_shm, -1));
        if (m.salute.fd_wal >= 0) ::close(std::exchange(m.salute.fd_wal, -1));
    }
    if (!locking(*file)) return real_methods(f).xShmUnmap(file->real(), remove);
    file->map->shm.unmap(file->shm, remove != 0);
    return SQLITE_OK;
}
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
    File* file = of(f);
    *p = nullptr;  // no page: SQLite reads it from the file
    if (!mapped(*file)) return SQLITE_OK;
    FileDb& m = *file->map;
    const Segno& s = segni[m.segno];
    // A map that met a fault hands out no page any more (its file is stopped).
    if (s.cut.load()) return SQLITE_OK;
    // SQLite reads a few bytes past a damaged page before it finds the damage: a page is handed
    // out only with MAP_TAIL bytes of the file after it (SQLite's own layer does the same), so the
    // file's last page is read through xRead instead, and such a read never leaves the file.
    const sqlite3_int64 end = off + n + MAP_TAIL;
    if (file->limit <= 0 || end > file->limit) return SQLITE_OK;
    // The file grew since its size was read: read it again before a page past the old end.
    if (end > file->size) file->size = file_size(m);
    if (end > file->size) return SQLITE_OK;
    // Counted out before the mark is looked at again.
    fuori(*file).fetch_add(1);
    if (s.cut.load()) {
        fuori(*file).fetch_sub(1);
        return SQLITE_OK;
    }
    *p = const_cast<unsigned char*>(m.base + off);
    return SQLITE_OK;
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    File* file = of(f);
    if (!mapped(*file)) return real_methods(f).xUnfetch(file->real(), off, p);
    // A page given back; or SQLite's "unmap all" when the file may have changed: the map stays,
    // its size is read again.
    if (p)
        fuori(*file).fetch_sub(1);
    else
        file->size = file_size(*file->map);
    return SQLITE_OK;
}

const sqlite3_io_methods METHODS = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// ---- A database's write-ahead log ---------------------------------------------------------------
//
// The system layer's file, behind a header of its own in the same allocation: once the database is
// stopped nothing more is written into its log nor cut from it, and a read of the log that comes
// back short (the log shorter than its index says: another program cut it) stops the database.

struct LogFile {
    sqlite3_file base;  // pMethods: LOG_METHODS
    FileDb* db;         // the database's entry; null when the database has none
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
static_assert(sizeof(LogFile) <= sizeof(File) && sizeof(LogFile) % 8 == 0,
              "the system layer's file follows the log's header 8-aligned, within the allocation");

LogFile* log_of(sqlite3_file* f) {
    return reinterpret_cast<LogFile*>(f);
}
const sqlite3_io_methods& log_real(sqlite3_file* f) {
    return *log_of(f)->real()->pMethods;
}

// The entry of the database whose log is `name` (its name and "-wal"), kept while the log is open.
FileDb* entry_of_log(const char* name) {
    const std::string_view log(name);
    if (!log.ends_with("-wal")) return nullptr;
    const std::string db(log.substr(0, log.size() - 4));
    struct stat st {};
    if (::stat(db.c_str(), &st) != 0) return nullptr;
    auto& registro = all_maps();
    std::lock_guard lock(registro.mutex);
    auto it = registro.by_file.find({st.st_dev, st.st_ino});
    if (it == registro.by_file.end()) return nullptr;
    ++it->second->users;
    return it->second;
}

int log_close(sqlite3_file* f) {
    LogFile* file = log_of(f);
    const int rc = log_real(f).xClose(file->real());
    if (file->db) release(std::exchange(file->db, nullptr));
    return rc;
}
int log_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    LogFile* file = log_of(f);
    const int rc = log_real(f).xRead(file->real(), buf, n, off);
    if (rc == SQLITE_IOERR_SHORT_READ && file->db) {
        sqlite3_int64 size = -1;
        (void)log_real(f).xFileSize(file->real(), &size);
        ferma(*file->db, Parte::log,
              fmt::format("una lettura alla posizione {} e' tornata corta: il registro e' lungo {} "
                          "byte, meno di quanto dice il suo indice",
                          off, size));
    }
    return rc;
}
int log_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    LogFile* file = log_of(f);
    if (file->db && file->db->fermo.load()) return SQLITE_IOERR_WRITE;
    return log_real(f).xWrite(file->real(), buf, n, off);
}
int log_truncate(sqlite3_file* f, sqlite3_int64 size) {
    LogFile* file = log_of(f);
    if (file->db && file->db->fermo.load()) return SQLITE_IOERR_TRUNCATE;
    return log_real(f).xTruncate(file->real(), size);
}
int log_sync(sqlite3_file* f, int flags) {
    return log_real(f).xSync(log_of(f)->real(), flags);
}
int log_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return log_real(f).xFileSize(log_of(f)->real(), size);
}
int log_lock(sqlite3_file* f, int level) {
    return log_real(f).xLock(log_of(f)->real(), level);
}
int log_unlock(sqlite3_file* f, int level) {
    return log_real(f).xUnlock(log_of(f)->real(), level);
}
int log_check_reserved_lock(sqlite3_file* f, int* out) {
    return log_real(f).xCheckReservedLock(log_of(f)->real(), out);
}
int log_file_control(sqlite3_file* f, int op, void* arg) {
    return log_real(f).xFileControl(log_of(f)->real(), op, arg);
}
int log_sector_size(sqlite3_file* f) {
    return log_real(f).xSectorSize(log_of(f)->real());
}
int log_device_characteristics(sqlite3_file* f) {
    return log_real(f).xDeviceCharacteristics(log_of(f)->real());
}

// Version 1: SQLite asks a log for nothing of the later versions (shared memory, maps).
const sqlite3_io_methods LOG_METHODS = {
    1,
    log_close,
    log_read,
    log_write,
    log_truncate,
    log_sync,
    log_file_size,
    log_lock,
    log_unlock,
    log_check_reserved_lock,
    log_file_control,
    log_sector_size,
    log_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int open_log(sqlite3_vfs* real, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    LogFile* file = log_of(f);
    file->base.pMethods = nullptr;
    file->db = nullptr;
    const int rc = real->xOpen(real, name, file->real(), flags, out_flags);
    if (rc != SQLITE_OK) {
        if (file->real()->pMethods) file->real()->pMethods->xClose(file->real());
        return rc;
    }
    file->db = entry_of_log(name);
    file->base.pMethods = &LOG_METHODS;
    return SQLITE_OK;
}

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    sqlite3_vfs* real = real_vfs(vfs);
    if ((flags & SQLITE_OPEN_WAL) && name != nullptr)
        return open_log(real, name, f, flags, out_flags);
    if (!(flags & SQLITE_OPEN_MAIN_DB) || name == nullptr) {
        // Journals and temporary files: the system layer's own file in the same place (the
        // allocation is larger than it needs), whose methods SQLite then calls directly.
        return real->xOpen(real, name, f, flags, out_flags);
    }
    File* file = of(f);
    file->base.pMethods = nullptr;
    file->map = nullptr;
    file->limit = 0;
    file->size = 0;
    file->fetched = 0;
    file->level = SQLITE_LOCK_NONE;
    file->ckpt = 0;
    file->shm = locks::ShmUser{};
    const int rc = real->xOpen(real, name, file->real(), flags, out_flags);
    if (rc != SQLITE_OK) {
        if (file->real()->pMethods) file->real()->pMethods->xClose(file->real());
        return rc;
    }
    // The system layer never maps the file itself (a connection's pages come from the shared map
    // or from reads of the file).
    if (file->real()->pMethods->iVersion >= 3) {
        sqlite3_int64 niente = 0;
        (void)file->real()->pMethods->xFileControl(file->real(), SQLITE_FCNTL_MMAP_SIZE, &niente);
        file->map = acquire(name);
    }
    if (file->map) file->size = file_size(*file->map);
    file->base.pMethods = &METHODS;
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync) {
    return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync);
}
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
    return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, n, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
    return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name);
}
void x_dl_error(sqlite3_vfs* vfs, int n, char* out) {
    real_vfs(vfs)->xDlError(real_vfs(vfs), n, out);
}
void (*x_dl_sym(sqlite3_vfs* vfs, void* lib, const char* sym))(void) {
    return real_vfs(vfs)->xDlSym(real_vfs(vfs), lib, sym);
}
void x_dl_close(sqlite3_vfs* vfs, void* lib) {
    real_vfs(vfs)->xDlClose(real_vfs(vfs), lib);
}
int x_randomness(sqlite3_vfs* vfs, int n, char* out) {
    return real_vfs(vfs)->xRandomness(real_vfs(vfs), n, out);
}
int x_sleep(sqlite3_vfs* vfs, int us) {
    return real_vfs(vfs)->xSleep(real_vfs(vfs), us);
}
int x_current_time(sqlite3_vfs* vfs, double* out) {
    return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out);
}
int x_get_last_error(sqlite3_vfs* vfs, int n, char* out) {
    return real_vfs(vfs)->xGetLastError(real_vfs(vfs), n, out);
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), out);
}
int x_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr p) {
    return real_vfs(vfs)->xSetSystemCall(real_vfs(vfs), name, p);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs* vfs, const char* name) {
    return real_vfs(vfs)->xGetSystemCall(real_vfs(vfs), name);
}
const char* x_next_system_call(sqlite3_vfs* vfs, const char* name) {
    return real_vfs(vfs)->xNextSystemCall(real_vfs(vfs), name);
}

}  // namespace

const char* shared_map_vfs() {
    static const char* const name = [] {
        // Before SQLite's first use: no count of the memory it holds, which takes one mutex of the
        // whole process around every allocation of every connection.
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        static sqlite3_vfs vfs{};
        sqlite3_vfs* real = sqlite3_vfs_find("unix");
        if (real == nullptr) return static_cast<const char*>(nullptr);  // SQLite's default layer
        vfs.iVersion = std::min(real->iVersion, 3);
        vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        vfs.mxPathname = real->mxPathname;
        vfs.zName = "qv-unix-mappa-condivisa";
        vfs.pAppData = real;
        vfs.xOpen = x_open;
        vfs.xDelete = x_delete;
        vfs.xAccess = x_access;
        vfs.xFullPathname = x_full_pathname;
        vfs.xDlOpen = x_dl_open;
        vfs.xDlError = x_dl_error;
        vfs.xDlSym = x_dl_sym;
        vfs.xDlClose = x_dl_close;
        vfs.xRandomness = x_randomness;
        vfs.xSleep = x_sleep;
        vfs.xCurrentTime = x_current_time;
        vfs.xGetLastError = x_get_last_error;
        vfs.xCurrentTimeInt64 = x_current_time_int64;
        vfs.xSetSystemCall = x_set_system_call;
        vfs.xGetSystemCall = x_get_system_call;
        vfs.xNextSystemCall = x_next_system_call;
        sqlite3_vfs_register(&vfs, 0);
        return static_cast<const char*>(vfs.zName);
    }();
    return name;
}

std::uint64_t map_faults() {
    return guasti.load();
}

bool map_whole(const std::filesystem::path& db) {
    struct stat st {};
    if (::stat(db.c_str(), &st) != 0) return false;
    auto& registro = all_maps();
    auto& maps_mutex = registro.mutex;
    auto& maps = registro.by_file;
    std::lock_guard lock(maps_mutex);
    auto it = maps.find({st.st_dev, st.st_ino});
    return it != maps.end() && it->second->base != nullptr &&
           segni[it->second->segno].base.load() != 0 && !segni[it->second->segno].cut.load();
}

std::size_t shared_maps() {
    auto& registro = all_maps();
    auto& maps_mutex = registro.mutex;
    auto& maps = registro.by_file;
    std::lock_guard lock(maps_mutex);
    return maps.size();
}

bool held_by_live_process(const std::filesystem::path& db) {
    struct stat st {};
    if (::stat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto& registro = all_maps();
    auto& maps_mutex = registro.mutex;
    auto& maps = registro.by_file;
    // Held while asking: no connection of the process opens the file meanwhile, whose POSIX
    // locks (where there are no others) the close of the descriptor asked through would drop.
    std::lock_guard lock(maps_mutex);
    if (maps.contains({st.st_dev, st.st_ino})) return true;
    const auto asked = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return false;
        const bool held = locks::any_lock(fd);
        ::close(fd);
        return held;
    };
    return asked(db.string()) || asked(db.string() + "-shm");
}

bool live_database_file(dev_t dev, ino_t ino) {
    auto& registro = all_maps();
    auto& maps_mutex = registro.mutex;
    auto& maps = registro.by_file;
    std::lock_guard lock(maps_mutex);
    for (const auto& [key, m] : maps) {
        if (key == std::pair{dev, ino}) return true;
        for (const char* tail : {"-wal", "-shm"}) {
            struct stat st {};
            if (::stat((m->path + tail).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
                return true;
        }
    }
    return false;
}

bool ofd_locks(const std::filesystem::path& db) {
    struct stat st {};
    if (::stat(db.c_str(), &st) != 0) return false;
    auto& registro = all_maps();
    auto& maps_mutex = registro.mutex;
    auto& maps = registro.by_file;
    std::lock_guard lock(maps_mutex);
    auto it = maps.find({st.st_dev, st.st_ino});
    return it != maps.end() && it->second->ofd;
}

FileDb* file_di(sqlite3* db) {
    sqlite3_file* f = nullptr;
    if (db == nullptr ||
        sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK ||
        f == nullptr || f->pMethods != &METHODS)
        return nullptr;
    return of(f)->map;
}

// Whether another process holds the log's checkpoint lock (its checkpoint is copying frames into
// the file now). Asked where the layer takes the locks itself: it tells its own from another's.
bool altro_copia(FileDb& f) {
    const Salute& s = f.salute;
    if (s.fd_shm < 0 || !f.ofd || f.shm.esclusivo(1)) return false;
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = locks::SHM_BASE + 1;
    l.l_len = 1;
    return ::fcntl(s.fd_shm, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

StatoFile controlla(FileDb& f, bool scrittore) {
    if (f.fermo.load()) return StatoFile::fermato;
    if (!f.wal.load()) return StatoFile::intero;
    std::unique_lock lock(f.salute.mutex);
    StatoFile esito = guarda(f, scrittore);
    // Another SQLite copying frames into the file right now may have written page 1 before the
    // log says which frames it copied: its checkpoint is waited for a little, then looked at again.
    for (int volte = 0; esito != StatoFile::intero && volte < 40 && altro_copia(f); ++volte) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        esito = guarda(f, scrittore);
    }
    if (esito == StatoFile::intero) return esito;
    const Parte parte = f.salute.parte;
    std::string trovato = std::move(f.salute.trovato);
    lock.unlock();
    ferma(f, parte, std::move(trovato));
    return esito;
}

StoreError Fermo::errore() const {
    return StoreError::corrupt(fmt::format(
        "{} e' stato cambiato da un altro programma, o si e' danneggiato ({}): per non perdere "
        "dati il programma non scrive piu' nulla; chiudi quorvi Bravon e aprilo di nuovo",
        std::filesystem::path(file).filename().string(), trovato));
}

void ferma(FileDb& f, Parte parte, std::string trovato) {
    Fermo info;
    {
        std::lock_guard lock(f.fermo_mutex);
        if (f.fermo_info) return;
        info.database = f.path;
        info.file = f.path + (parte == Parte::log ? "-wal" : parte == Parte::indice ? "-shm" : "");
        info.trovato = std::move(trovato);
        f.fermo_info = info;
        f.fermo.store(true);
    }
    f.shm.ferma();
    std::function<void(const Fermo&)> ascolta;
    {
        auto& registro = all_maps();
        std::lock_guard lock(registro.mutex);
        registro.fermati.push_back({f.dev, f.ino, ::fcntl(f.fd, F_DUPFD_CLOEXEC, 0), info});
        ascolta = registro.ascolta;
    }
    fmt::print(stderr,
               "[qv-bravon] database fermato: {} e' stato cambiato da un altro programma, o si e' "
               "danneggiato: {}. Da ora nessuna scrittura e nessun checkpoint: chiudere quorvi "
               "Bravon e aprirlo di nuovo; alla riapertura il file viene controllato\n",
               info.file, info.trovato);
    std::fflush(stderr);
    if (ascolta) {
        try {
            ascolta(info);
        } catch (...) {
        }
    }
}

bool fermato(const FileDb& f) {
    return f.fermo.load();
}

std::optional<Fermo> fermo(const FileDb& f) {
    if (!f.fermo.load()) return std::nullopt;
    auto& m = const_cast<FileDb&>(f);
    std::lock_guard lock(m.fermo_mutex);
    return m.fermo_info;
}

std::optional<Fermo> fermo_di(const std::filesystem::path& db) {
    struct stat st {};
    if (::stat(db.c_str(), &st) != 0) return std::nullopt;
    auto& registro = all_maps();
    std::lock_guard lock(registro.mutex);
    for (const Fermato& f : registro.fermati)
        if (f.dev == st.st_dev && f.ino == st.st_ino) return f.fermo;
    return std::nullopt;
}

void nota_guasti() {
    struct Da {
        FileDb* f;
        Parte parte;
        std::string trovato;
    };
    std::vector<Da> da_fermare;
    {
        auto& registro = all_maps();
        std::lock_guard lock(registro.mutex);
        for (const auto& [chiave, m] : registro.by_file) {
            if (m->fermo.load()) continue;
            std::optional<Da> da;
            if (m->segno >= 0 && segni[m->segno].cut.load())
                da = Da{m, Parte::database,
                        "una pagina letta non e' piu' nel file: accorciato, o il disco non la "
                        "legge"};
            else if (const auto corto = m->shm.accorciata())
                da = Da{m, Parte::indice,
                        fmt::format("lungo {} byte, mentre il programma ne usa {}: accorciato",
                                    corto->first, corto->second)};
            else if (m->shm.colpita())
                da = Da{m, Parte::indice, "una pagina usata non e' piu' nel file: accorciato"};
            if (!da) continue;
            ++m->users;  // the entry stays until it is stopped
            da_fermare.push_back(std::move(*da));
        }
    }
    for (Da& d : da_fermare) {
        ferma(*d.f, d.parte, std::move(d.trovato));
        release(d.f);
    }
}

void al_fermo(std::function<void(const Fermo&)> ascolta) {
    auto& registro = all_maps();
    std::lock_guard lock(registro.mutex);
    registro.ascolta = std::move(ascolta);
}

RinvioCheckpoint::RinvioCheckpoint(const std::filesystem::path& db) {
    struct stat st {};
    if (::stat(db.c_str(), &st) != 0) return;
    auto& registro = all_maps();
    auto& maps_mutex = registro.mutex;
    auto& maps = registro.by_file;
    std::lock_guard lock(maps_mutex);
    auto it = maps.find({st.st_dev, st.st_ino});
    if (it == maps.end()) return;
    f_ = it->second;
    ++f_->users;  // the entry stays while this lives
    ++f_->rinvii;
}

RinvioCheckpoint::~RinvioCheckpoint() {
    if (f_ == nullptr) return;
    --f_->rinvii;
    release(f_);
}

bool checkpoint_rinviato(const FileDb& f) {
    return f.rinvii.load() > 0;
}

bool sincronizza(FileDb& f) {
    return ::fdatasync(f.fd) == 0;
}

}  // namespace store
