#pragma once
// Db: the process's database slot. One mutex over the open document store (or none), the path of
// the database file and the reason why the store is closed. The store owns the process's one
// writing SQLite connection; every use of it happens under this mutex, for the whole of one
// operation, so writes run one at a time and a write's transaction covers all it reads.
//
// Beside it the slot lends read-only connections to the same file (`leggi`, `with_lettura`): up to
// LETTURE_MAX of them, opened when first needed and kept for the next reader. A reading data call
// runs on one of them inside one read transaction, so it sees one committed state of the file
// (WAL mode: the state of its first statement) and neither waits for the writer's mutex nor makes
// a write wait. A statement that would write fails there with SQLITE_READONLY ("db/io") before it
// changes anything. Closing or replacing the store closes the idle read connections; one lent out
// at that moment is closed when it comes back.
//
// The mutex carries a mark: a holder that ends by an exception while holding it marks it, and
// from then on `with_store`, `with_lettura` and `apri_ora` refuse with "db/locked" "accesso al
// database non disponibile" until the process restarts (the store may have been left half-way
// through a piece of work). `chiudi_per` and `percorso` use the contents regardless of the mark. A
// reader that ends by an exception closes its own connection and marks nothing: it wrote nothing.
//
// A restore replaces the gym data on a connection of its own; its mark (`inizia_ripristino`) is
// taken when the question before it is shown, or at the start of a restore not asked first: while
// the mark is held, every use of the writing connection is refused at once with
// ripristino_in_corso() (the page's writes, the entrance server's check-ins and forwarded calls
// alike), and the reads go on, on their read connections, seeing the data as it was until the
// restore commits. A mark taken for a question lapses by itself at its deadline (then nothing is
// refused any more and the restore it was taken for is refused), and sooner when the page that
// asked stops saying it is still there (`rinnova`, within the mark's life): a question nobody can
// answer any more does not keep the desk waiting; `conferma` turns it into the restore's own,
// without a deadline. One mark at a time.
//
// The slot counts the uses of the writing connection that answered ok having changed some row
// (`scritture`), so a restore can say what was written while its file was read.
//
// Lock order: the change lock of the mode first, then the entrance server's state, then Db (its
// mutex before the lending lock, which is only ever held for a moment).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "commands/cmd_error.hpp"
#include "platform/error.hpp"
#include "store/shared_map.hpp"
#include "store/store.hpp"
#include "util/threads.hpp"

namespace commands {

// The reason of the slot of a computer that is a secondary workstation (or whose workstation
// configuration is unreadable).
inline constexpr std::string_view MOTIVO_POSTAZIONE =
    "postazione collegata a un principale: il database locale non si apre";
// The reason of a slot whose opening has not ended.
inline constexpr std::string_view MOTIVO_APERTURA = "apertura del database in corso";

// The opening of the store that the slot runs on a thread of its own (Db::apri_in_sottofondo), as
// the page is told of it.
struct DbApertura {
    // A copy of the database file that the opening made beside it (before a migration).
    struct Copia {
        std::string nome;         // its file name, "bravon.db.bak-crm-6"
        std::string cartella;     // the folder holding it and the database
        std::uintmax_t byte = 0;  // its size
        bool operator==(const Copia&) const = default;
    };
    bool in_corso = false;
    std::string fase;     // the piece of the opening running now (store::Progress); "" before one
    double frazione = 0;  // how far that piece has come, 0 to 1
    std::vector<Copia> copie;  // made by the opening, until the page says it told them
};

// The slot's contents.
struct DbInterno {
    std::optional<store::Store> store;          // absent when the database is closed
    std::optional<std::filesystem::path> path;  // absent without a data directory
    std::optional<std::string> reason;          // why the store is closed
};

// The most read connections the slot keeps open at once: a page sends its reads together (the gym
// home six), and each connection keeps a page cache of its own (up to 64 MiB).
inline constexpr std::size_t LETTURE_MAX = 6;

// Heap arenas of the process (util::memoria::limita_arene): one for each read connection's
// caller, one for the writer's and one for the main thread, so that a burst of reads allocates
// side by side; with the system's default (eight per core) every new thread that ever ran a large
// call kept that call's memory in an arena of its own, and the core grew with use.
inline constexpr int ARENE_MAX = static_cast<int>(LETTURE_MAX) + 2;

namespace detail {
// The read connections and what a reader needs to know of the slot, under their own lock.
struct DbLetture {
    std::mutex mutex;
    std::condition_variable libera;               // a connection came back or a place was freed
    std::optional<std::filesystem::path> aperto;  // the open store's file; none: closed
    std::optional<CmdError> chiuso;               // the answer while closed
    bool in_apertura = false;                     // the store is being opened: readers wait
    std::uint64_t generazione = 0;                // changes whenever the store is replaced
    std::vector<store::Store> libere;             // idle connections of this generation
    std::size_t prestate = 0;  // connections of this generation lent out or being opened
};

// The restore's mark, under its own lock (held only for a moment).
struct DbSegno {
    std::mutex mutex;
    std::uint64_t id = 0;      // the mark held now; 0: none
    std::uint64_t ultimo = 0;  // the last mark given
    // When it lapses: at `limite`, or sooner, `vita` after it was taken or last renewed.
    std::chrono::steady_clock::time_point scadenza = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point limite = std::chrono::steady_clock::time_point::max();
    std::optional<std::chrono::steady_clock::duration> vita;
    // Held and not lapsed; the caller holds `mutex`.
    bool vale(std::chrono::steady_clock::time_point ora) const { return id != 0 && ora < scadenza; }
};

struct DbStato {
    // The opening's thread goes before anything it uses.
    ~DbStato() {
        if (filo_apertura.joinable()) filo_apertura.join();
    }
    util::Mutex mutex;
    std::atomic<bool> segnata = false;  // a holder ended by an exception while holding the mutex
    DbSegno ripristino;                 // a restore is asked about or replacing the gym data
    std::atomic<std::uint64_t> scritture = 0;  // writes answered ok that changed a row
    DbInterno interno;
    DbLetture letture;
    std::mutex mutex_apertura;  // over `apertura`, held only for a moment
    DbApertura apertura;
    std::thread filo_apertura;
};
}  // namespace detail

class Db {
  public:
    using Interno = DbInterno;

    // The slot held under the mutex; marks the mutex when it is let go by an exception.
    class Presa {
      public:
        Presa(Presa&&) noexcept = default;
        ~Presa();
        Interno& operator*() const { return stato_->interno; }
        Interno* operator->() const { return &stato_->interno; }
        // An earlier holder ended by an exception while holding the mutex.
        bool segnata() const { return stato_->segnata; }

      private:
        friend class Db;
        using Stato = detail::DbStato;
        Presa(Stato& s, std::unique_lock<util::Mutex> lock)
            : stato_(&s), lock_(std::move(lock)), eccezioni_(std::uncaught_exceptions()) {}
        Stato* stato_;
        std::unique_lock<util::Mutex> lock_;
        int eccezioni_;
    };

    // A read connection lent by the slot: given back for the next reader when dropped, or closed
    // when the store was replaced meanwhile, when it is left inside a transaction or when it is
    // dropped by an exception.
    class Lettura {
      public:
        Lettura(Lettura&& o) noexcept
            : stato_(std::exchange(o.stato_, nullptr)),
              store_(std::move(o.store_)),
              generazione_(o.generazione_),
              eccezioni_(o.eccezioni_) {}
        Lettura& operator=(Lettura&&) = delete;
        ~Lettura();
        store::Store& store() { return *store_; }

      private:
        friend class Db;
        Lettura(detail::DbStato& s, store::Store store, std::uint64_t generazione)
            : stato_(&s),
              store_(std::move(store)),
              generazione_(generazione),
              eccezioni_(std::uncaught_exceptions()) {}
        detail::DbStato* stato_;
        std::optional<store::Store> store_;
        std::uint64_t generazione_;
        int eccezioni_;
    };

    // The mark of a restore in progress, taken by `inizia_ripristino` and let go when dropped
    // (a lapsed one is no longer held: dropping it changes nothing).
    class Ripristino {
      public:
        Ripristino(Ripristino&& o) noexcept
            : stato_(std::exchange(o.stato_, nullptr)),
              id_(o.id_),
              percorso_(std::move(o.percorso_)) {}
        Ripristino& operator=(Ripristino&&) = delete;
        ~Ripristino();
        // The open store's file, for the restore's own connection.
        const std::filesystem::path& percorso() const { return percorso_; }
        // Still held (not lapsed, not let go).
        bool vale() const;
        // The asker is still there: a mark still held, taken with a life, lives that long again
        // (never past its deadline); false when it lapsed or was let go.
        bool rinnova();
        // The restore begins: a mark still held loses its deadline (true); a lapsed one: false.
        bool conferma();

      private:
        friend class Db;
        Ripristino(detail::DbStato& s, std::uint64_t id, std::filesystem::path p)
            : stato_(&s), id_(id), percorso_(std::move(p)) {}
        detail::DbStato* stato_;
        std::uint64_t id_;
        std::filesystem::path percorso_;
    };

    explicit Db(Interno interno);
    Db(Db&&) noexcept;
    Db& operator=(Db&&) noexcept;
    ~Db();

    // Opens the store on `path` (creating the file and its folders, copying and migrating it)
    // and answers the slot's contents: the store and no reason, or no store and the store
    // error's text as the reason. `progress` hears the opening's long work. Never fails.
    static Interno apri(const std::filesystem::path& path, const store::Progress& progress = {});

    // A slot whose store on `path` is about to be opened by apri_in_sottofondo: closed (reason
    // MOTIVO_APERTURA), and its readers wait for the opening rather than being refused.
    static Db da_aprire(std::filesystem::path path);
    // Opens the store of a slot made by da_aprire on a thread of its own ("qv-apertura"), holding
    // the slot's mutex from before this returns until the store is open or has failed: every use
    // of the writing connection waits for the opening, and so do the readers, instead of being
    // refused; nothing waits on the caller's thread, so the window shows at once. How far it has
    // come, and the copies it made beside the file, are read with `apertura`; `oltre` hears its
    // progress too (from that thread). The slot's destruction waits for the opening to end. Any
    // other slot (closed for a secondary workstation, or opened already) is left as it is.
    void apri_in_sottofondo(store::Progress oltre = {});
    // The opening of apri_in_sottofondo as it stands (not in course, no copies, for a slot opened
    // otherwise).
    DbApertura apertura() const;
    // The page has told the person of the copies the opening made: they are not told again.
    void copie_dette();

    // Reopens the store now, holding the mutex while it opens. A marked mutex: "db/locked"
    // "accesso al database non disponibile", nothing changes. A store that does not open:
    // "db/io" with its text, which also stays as the slot's reason (with the path).
    std::expected<void, CmdError> apri_ora(std::filesystem::path path);
    // Closes the store now (the path stays) with `reason`.
    void chiudi_per(std::string_view reason);
    // A copy of the path.
    std::optional<std::filesystem::path> percorso() const;

    // Locks the mutex (waiting for the holder) and answers the slot.
    Presa prendi() const;

    // Lends a read connection of the open store: an idle one, else a new one while fewer than
    // LETTURE_MAX are open, else the first that comes back. Never waits for the writer's mutex. A
    // marked mutex: db_segnato(); a closed store: db_non_disponibile(); a connection that does not
    // open: the store error's code and text.
    std::expected<Lettura, CmdError> leggi() const;

    // Waits for the writing connection's work of the moment to end (a write in flight commits or
    // rolls back first), then, still holding its mutex, marks the slot as being restored: every use
    // of it that takes the mutex afterwards is refused, and whoever sees the mark sees every write
    // made before it committed. With `durata`, the mark lapses by itself that long after (the
    // question before a restore); with `vita` too, already that long after it was taken or last
    // renewed (Ripristino::rinnova). Another mark held: ripristino_in_corso(); a marked mutex:
    // db_segnato(); a closed store: db_non_disponibile().
    std::expected<Ripristino, CmdError> inizia_ripristino(
        std::optional<std::chrono::steady_clock::duration> durata = std::nullopt,
        std::optional<std::chrono::steady_clock::duration> vita = std::nullopt);
    // A restore's mark is held.
    bool in_ripristino() const;

    // The uses of the writing connection so far that answered ok having changed a row.
    std::uint64_t scritture() const { return stato_->scritture.load(); }
    // The store's file stopped in this run because another program changed it (store::Fermo,
    // shared_map.hpp): every data call is refused with it until the program starts again.
    std::optional<store::Fermo> fermo() const;
    // Counts one such use.
    void conta_scrittura() const { ++stato_->scritture; }

  private:
    // Tells the readers what the slot now holds; the caller holds the mutex.
    void annuncia(const Interno& interno) const;

    std::unique_ptr<detail::DbStato> stato_;
};

// The slot at start-up, first rule that applies: a mode other than Locale gives a closed slot
// with MOTIVO_POSTAZIONE (the file is not touched); no path gives a closed slot without path and
// the platform error's text; otherwise Db::apri of the path, or with `dopo` Db::da_aprire of it
// (the caller then starts the opening with apri_in_sottofondo).
Db apri_db(bool non_locale,
           const std::expected<std::filesystem::path, platform::PlatformError>& path,
           bool dopo = false);

// "db/unavailable" "database non disponibile ({path}): {reason}", with "percorso non
// determinabile" and "motivo sconosciuto" for what the slot lacks.
CmdError db_non_disponibile(const Db::Interno& slot);
// "db/locked" "accesso al database non disponibile".
CmdError db_segnato();
// "db/restore-running" "ripristino in corso: riprova tra poco".
CmdError ripristino_in_corso();

// The rows changed on the store's connection since it was opened.
std::int64_t modifiche(const store::Store& s);

// "db/io" "errore di accesso al file: una transazione e' rimasta aperta ed e' stata annullata:
// nulla e' stato scritto".
CmdError transazione_rimasta();

// Runs `work(store)` on the open store, holding the slot's mutex for the whole of it. A restore in
// progress answers ripristino_in_corso() without waiting, a marked mutex db_segnato(), a closed
// store db_non_disponibile(); otherwise what the work answers. An exception from the work marks
// the mutex and goes on to the caller. The work neither finds nor leaves a transaction open: one
// left by an earlier use is rolled back before it, one it leaves is rolled back after it, and a
// work that answered done so answers transazione_rimasta() instead (what it wrote is not
// committed).
template <class F>
auto with_store(Db& db, F&& work) -> std::invoke_result_t<F&, store::Store&> {
    if (db.in_ripristino()) return std::unexpected(ripristino_in_corso());
    auto presa = db.prendi();
    if (presa.segnata()) return std::unexpected(db_segnato());
    // A restore that began while this waited for the mutex.
    if (db.in_ripristino()) return std::unexpected(ripristino_in_corso());
    if (!presa->store) return std::unexpected(db_non_disponibile(*presa));
    const auto& conn = presa->store->conn();
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    const auto prima = modifiche(*presa->store);
    auto result = work(*presa->store);
    if (conn.in_transaction()) {
        (void)conn.exec("ROLLBACK");
        if (result) return std::unexpected(transazione_rimasta());
    }
    if (result && modifiche(*presa->store) != prima) db.conta_scrittura();
    return result;
}

// Runs `work(store)` on a read connection of the open store (Db::leggi), inside one read
// transaction that is rolled back afterwards: the work sees one committed state of the file and
// can change nothing. Refusals as Db::leggi; a transaction that does not begin: the store error.
// An exception from the work closes the connection and goes on to the caller.
template <class F>
auto with_lettura(const Db& db, F&& work) -> std::invoke_result_t<F&, store::Store&> {
    auto lettura = db.leggi();
    if (!lettura) return std::unexpected(std::move(lettura.error()));
    const auto& conn = lettura->store().conn();
    if (auto b = conn.exec("BEGIN"); !b) return std::unexpected(cmd_error_from_store(b.error()));
    auto result = work(lettura->store());
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return result;
}

}  // namespace commands
