// Opening the database file: directories, pre-migration copies, pragmas, the document store's
// tables and version, then the gym tables' migration handed in by the caller.

#include "store/open.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "store/checkpoint.hpp"
#include "store/entry_figures.hpp"
#include "store/shared_map.hpp"
#include "store/store.hpp"
#include "util/utf8.hpp"

namespace store {

namespace fs = std::filesystem;

namespace {

StoreError os_error(const std::error_code& ec) {
    return StoreError::io(ec.message());
}

StoreError errno_error(int err) {
    return os_error(std::error_code(err, std::generic_category()));
}

// Flushes a file or directory to disk.
sql::Result<void> sync_path(const fs::path& p, bool directory) {
    int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error(errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // Some file systems cannot sync a directory; the rename itself is still atomic there.
    if (rc != 0 && !(directory && (err == EINVAL || err == EBADF)))
        return std::unexpected(errno_error(err));
    return {};
}

// Gives `from` the name `to` unless something appears at `to` meanwhile.
sql::Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // The file system does not know the flag: a hard link refuses an existing name too.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return {};
        }
        err = errno;
        if (err == EPERM || err == EOPNOTSUPP) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(to, ec))) return std::unexpected(errno_error(EEXIST));
            fs::rename(from, to, ec);
            if (ec) return std::unexpected(os_error(ec));
            return {};
        }
    }
    return std::unexpected(errno_error(err));
}

bool something_at(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// The data folder holds the members' personal data and the stored credentials: folders made here
// are the owner's alone, and the database, its journal files and its copies readable by the owner
// only. A mode that cannot be set is reported and the program goes on: the data stays usable.
void warn_mode(const fs::path& p, int err) {
    std::fputs(fmt::format("[qv-bravon] permessi di {} non impostati: {}\n", p.string(),
                           std::strerror(err))
                   .c_str(),
               stderr);
    std::fflush(stderr);
}

sql::Result<void> create_private_dirs(const fs::path& dir) {
    std::vector<fs::path> made;
    for (fs::path p = dir; !p.empty() && !something_at(p); p = p.parent_path()) {
        made.push_back(p);
        if (p == p.parent_path()) break;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(os_error(ec));
    for (const fs::path& p : made)
        if (::chmod(p.c_str(), 0700) != 0) warn_mode(p, errno);
    return {};
}

void make_private(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if ((st.st_mode & 07777) == 0600) return;
    if (::chmod(p.c_str(), 0600) != 0) warn_mode(p, errno);
}

// The database file itself (created empty with the owner's mode, so the journal files SQLite
// makes beside it take that mode too), its -wal and -shm files and every copy made beside it.
sql::Result<void> private_files(const fs::path& db) {
    if (!something_at(db)) {
        int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return std::unexpected(errno_error(errno));
        if (fd >= 0) ::close(fd);
    }
    make_private(db);
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path side = db;
        side += suffix;
        make_private(side);
    }
    const fs::path dir = db.parent_path().empty() ? fs::path(".") : db.parent_path();
    const std::string copy_prefix = db.stem().string() + ".db.bak-";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(copy_prefix)) make_private(it->path());
    return {};
}

sql::Result<std::int64_t> user_version(const sql::Connection& conn) {
    auto v = conn.scalar("PRAGMA user_version");
    if (!v) return std::unexpected(v.error());
    if (!*v || !std::holds_alternative<std::int64_t>(**v)) return 0;
    return std::get<std::int64_t>(**v);
}

std::int64_t pragma_int(const sql::Connection& conn, std::string_view pragma) {
    auto v = conn.scalar(fmt::format("PRAGMA main.{}", pragma));
    if (!v || !*v) return 0;
    const auto* i = std::get_if<std::int64_t>(&**v);
    return i ? *i : 0;
}

}  // namespace

bool give_back_room(const sql::Connection& conn, int attesa_ms) {
    const std::int64_t pages = pragma_int(conn, "page_count");
    if (pragma_int(conn, "freelist_count") * 2 > pages) (void)conn.exec("VACUUM main");
    return checkpoint(conn, Svuota::tutto, attesa_ms).tagliato();
}

sql::Result<sql::Connection> open_file(const fs::path& path) {
    auto conn = sql::Connection::open(path.string(), true);
    if (!conn) return conn;
    sqlite3_busy_timeout(conn->handle(), BUSY_TIMEOUT_MS);
    return conn;
}

fs::path copy_path(const fs::path& db, std::string_view suffix, std::int64_t version) {
    fs::path p = db;
    p.replace_extension(fmt::format("{}{}", suffix, version));
    return p;
}

namespace {

// Tells a copy's progress from the size of what VACUUM INTO has written so far, every few thousand
// of SQLite's steps.
class CopyProgress {
  public:
    CopyProgress(const sql::Connection& conn, const fs::path& part, std::uintmax_t total,
                 const Progress& progress)
        : conn_(conn), part_(part), total_(total), progress_(progress) {
        if (progress_) sqlite3_progress_handler(conn_.handle(), STEPS, &CopyProgress::step, this);
    }
    ~CopyProgress() {
        if (progress_) sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr);
    }
    CopyProgress(const CopyProgress&) = delete;
    CopyProgress& operator=(const CopyProgress&) = delete;

  private:
    static constexpr int STEPS = 4096;
    static int step(void* p) {
        auto* self = static_cast<CopyProgress*>(p);
        std::error_code ec;
        const auto written = fs::file_size(self->part_, ec);
        if (ec || self->total_ == 0) return 0;
        // Never the end before the copy has ended: its last pages and the flush are still to come.
        const double f = std::min(0.99, static_cast<double>(written) / self->total_);
        if (f >= self->told_ + 0.005) {
            self->told_ = f;
            try {
                self->progress_(f, "copia");
            } catch (...) {
            }
        }
        return 0;
    }
    const sql::Connection& conn_;
    fs::path part_;
    std::uintmax_t total_;
    const Progress& progress_;
    double told_ = 0;
};

}  // namespace

sql::Result<void> copy_database(const fs::path& db, const fs::path& copy,
                                std::string_view existing_message, const Progress& progress) {
    if (something_at(copy)) {
        std::fputs(fmt::format(fmt::runtime(existing_message), copy.string()).c_str(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
        return {};
    }
    // A partial copy left by an interrupted run is never a whole copy: start afresh.
    fs::path part = copy;
    part += ".part";
    std::error_code ec;
    fs::remove(part, ec);
    if (progress) progress(0, "copia");
    {
        auto conn = open_file(db);
        if (!conn) return std::unexpected(conn.error());
        std::error_code size_ec;
        const std::uintmax_t total = fs::file_size(db, size_ec);
        CopyProgress told(*conn, part, size_ec ? 0 : total, progress);
        if (auto r = conn->run("VACUUM INTO ?1", {sql::text(part.string())}); !r) {
            conn = sql::Connection();
            fs::remove(part, ec);
            return r;
        }
    }
    make_private(part);
    if (auto r = sync_path(part, false); !r) {
        fs::remove(part, ec);
        return r;
    }
    if (auto r = rename_no_replace(part, copy); !r) {
        fs::remove(part, ec);
        return r;
    }
    fs::path dir = copy.parent_path();
    auto synced = sync_path(dir.empty() ? fs::path(".") : dir, true);
    if (synced && progress) progress(1, "copia");
    return synced;
}

// ---- Store::open -------------------------------------------------------------------------------

namespace {

// SQLite's quick check of the whole file (the b-trees, their pages and records; the indexes'
// contents are left to integrity_check), on a connection of its own that only reads (the check
// took twice as long on one that may write): a file that fails it, or cannot be read for it, is
// refused. SQLite's recovery of the log has run before, on the caller's connection (`conn`), which
// may write.
sql::Result<void> controllo_rapido(const fs::path& path, const sql::Connection& conn) {
    const auto rifiuto = [](std::string_view trovato) {
        return StoreError::corrupt(fmt::format(
            "il controllo del file all'apertura (quick_check) ha trovato danni: {}; ripristina "
            "l'ultimo backup",
            trovato));
    };
    if (auto r = conn.scalar("PRAGMA user_version"); !r)
        return std::unexpected(rifiuto(r.error().message()));
    auto lettore = sql::Connection::open_read_only(path.string());
    if (!lettore) return std::unexpected(rifiuto(lettore.error().message()));
    sqlite3_busy_timeout(lettore->handle(), BUSY_TIMEOUT_MS);
    auto st = lettore->prepare("PRAGMA quick_check");
    if (!st) return std::unexpected(rifiuto(st.error().message()));
    std::vector<std::string> righe;
    for (;;) {
        auto r = st->step();
        if (!r) return std::unexpected(rifiuto(r.error().message()));
        if (!*r) break;
        if (righe.size() < 3) righe.push_back(st->get_text(0).value_or(""));
    }
    if (righe.size() == 1 && righe[0] == "ok") return {};
    std::string trovato;
    for (const auto& r : righe) trovato += (trovato.empty() ? "" : "; ") + r;
    for (char& c : trovato)
        if (c == '\n') c = ' ';
    return std::unexpected(
        rifiuto(trovato.empty() ? "nessuna risposta" : util::citazione(trovato)));
}

// The mark of an open store, written once the file has opened (and passed its check): a run that
// ends without closing the store leaves it. Best effort: a mark that cannot be written is said.
void scrivi_segno(const fs::path& segno) {
    const int fd =
        ::open(segno.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    constexpr std::string_view testo =
        "quorvi Bravon ha questo database aperto, o non lo ha chiuso: alla prossima apertura lo "
        "controlla (quick_check)\n";
    const bool scritto =
        fd >= 0 && ::write(fd, testo.data(), testo.size()) == static_cast<ssize_t>(testo.size());
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!scritto)
        std::fputs(fmt::format("[qv-bravon] segno di database aperto non scritto ({}): {}\n",
                               segno.string(), std::strerror(err))
                       .c_str(),
                   stderr);
}

}  // namespace

sql::Result<void> Store::backup_before_migration(const fs::path& path, const Progress& progress) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return {};  // no file yet: nothing to keep
    std::int64_t v = 0;
    {
        auto conn = open_file(path);
        if (!conn) return std::unexpected(conn.error());
        auto read = user_version(*conn);
        if (!read) return std::unexpected(read.error());
        v = *read;
    }
    if (v == 0 || v >= STORE_SCHEMA_VERSION) return {};
    return copy_database(path, copy_path(path, "db.bak-", v),
                         "migrazione: la copia di sicurezza {} esiste gia', la tengo e proseguo",
                         progress);
}

sql::Result<Store> Store::open(const fs::path& path, const OpenHooks& hooks) {
    const fs::path dir = path.parent_path();
    if (!dir.empty()) {
        if (auto r = create_private_dirs(dir); !r) return std::unexpected(r.error());
    }
    if (auto r = backup_before_migration(path, hooks.progress); !r)
        return std::unexpected(r.error());
    if (hooks.backup_before_migration) {
        if (auto r = hooks.backup_before_migration(path); !r) return std::unexpected(r.error());
    }
    if (auto r = private_files(path); !r) return std::unexpected(r.error());
    const fs::path segno = segno_aperto(path);
    const bool da_controllare = something_at(segno);
    auto conn = open_file(path);
    if (!conn) return std::unexpected(conn.error());
    // The run before did not close the file (killed, the power cut, or the file stopped because
    // another program changed it): SQLite's own recovery has run at this first read, and the file
    // is checked before anything of it is trusted (the gym tables' judgement of their values, the
    // migrations) or written.
    if (da_controllare) {
        if (auto r = controllo_rapido(path, *conn); !r) return std::unexpected(r.error());
    }
    scrivi_segno(segno);
    auto store = prepare(std::move(*conn), hooks);
    if (!store) {
        // Closed cleanly before anything could be left half-way: the mark goes, unless the file
        // is stopped.
        std::error_code ec;
        if (!fermo_di(path)) fs::remove(segno, ec);
        return store;
    }
    // What a run cut short left behind (a kill during a restore or its rewrite): a file mostly
    // free, a log as large as the work it held, kept for the whole run otherwise.
    (void)give_back_room(store->conn(), 200);
    store->db_ = path;
    store->segno_ = segno;
    return store;
}

fs::path segno_aperto(const fs::path& db) {
    fs::path p = db;
    p += "-aperto";
    return p;
}

sql::Result<Store> Store::open_reader(const fs::path& path) {
    auto conn = sql::Connection::open_read_only(path.string());
    if (!conn) return std::unexpected(conn.error());
    sqlite3_busy_timeout(conn->handle(), BUSY_TIMEOUT_MS);
    if (auto r = conn->exec(fmt::format("PRAGMA cache_size={}; PRAGMA mmap_size={};",
                                        READER_CACHE_SIZE_KIB, MMAP_SIZE_BYTES));
        !r)
        return std::unexpected(r.error());
    return Store(std::move(*conn));
}

sql::Result<Store> Store::prepare(sql::Connection conn, const OpenHooks& hooks) {
    if (auto r =
            conn.exec(fmt::format("PRAGMA journal_mode=WAL; PRAGMA busy_timeout={}; PRAGMA "
                                  "foreign_keys=ON; PRAGMA cache_size={}; PRAGMA mmap_size={};",
                                  BUSY_TIMEOUT_MS, CACHE_SIZE_KIB, MMAP_SIZE_BYTES));
        !r)
        return std::unexpected(r.error());
    auto v = user_version(conn);
    if (!v) return std::unexpected(v.error());
    if (*v > STORE_SCHEMA_VERSION)
        return std::unexpected(StoreError::schema_too_new(*v, STORE_SCHEMA_VERSION));
    for (const schema::StoreDef& def : schema::stores()) {
        if (auto r = conn.exec(def.create_table_sql()); !r) return std::unexpected(r.error());
        for (const std::string& idx : def.create_index_sql()) {
            if (auto r = conn.exec(idx); !r) return std::unexpected(r.error());
        }
    }
    // The entries' figures (entry_figures.hpp), and those that are missing: a file of an earlier
    // version, or entries written by other means.
    if (auto r = entry_figures::create(conn); !r) return std::unexpected(r.error());
    if (auto r = entry_figures::fill(conn, hooks.progress); !r) return std::unexpected(r.error());
    if (auto r = conn.exec(fmt::format("PRAGMA user_version = {}", STORE_SCHEMA_VERSION)); !r)
        return std::unexpected(r.error());
    if (hooks.migrate) {
        if (auto r = hooks.migrate(conn); !r) return std::unexpected(r.error());
    }
    return Store(std::move(conn));
}

}  // namespace store
