#pragma once
// Db: the process's database slot. One mutex over the open document store (or none), the path of
// the database file and the reason why the store is closed. The store owns the process's only
// SQLite connection; every use of it happens under this mutex, for the whole of one operation.
//
// The mutex carries a mark: a holder that ends by an exception while holding it marks it, and
// from then on `with_store` and `apri_ora` refuse with "db/locked" "accesso al database non
// disponibile" until the process restarts (the store may have been left half-way through a
// piece of work). `chiudi_per` and `percorso` use the contents regardless of the mark.
//
// Lock order: the change lock of the mode first, then the entrance server's state, then Db.

#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/cmd_error.hpp"
#include "platform/error.hpp"
#include "store/store.hpp"

namespace commands {

// The reason of the slot of a computer that is a secondary workstation (or whose workstation
// configuration is unreadable).
inline constexpr std::string_view MOTIVO_POSTAZIONE =
    "postazione collegata a un principale: il database locale non si apre";

// The slot's contents.
struct DbInterno {
    std::optional<store::Store> store;          // absent when the database is closed
    std::optional<std::filesystem::path> path;  // absent without a data directory
    std::optional<std::string> reason;          // why the store is closed
};

namespace detail {
struct DbStato {
    std::mutex mutex;
    bool segnata = false;  // a holder ended by an exception while holding the mutex
    DbInterno interno;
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
        Presa(Stato& s, std::unique_lock<std::mutex> lock)
            : stato_(&s), lock_(std::move(lock)), eccezioni_(std::uncaught_exceptions()) {}
        Stato* stato_;
        std::unique_lock<std::mutex> lock_;
        int eccezioni_;
    };

    explicit Db(Interno interno);
    Db(Db&&) noexcept;
    Db& operator=(Db&&) noexcept;
    ~Db();

    // Opens the store on `path` (creating the file and its folders, copying and migrating it)
    // and answers the slot's contents: the store and no reason, or no store and the store
    // error's text as the reason. Never fails.
    static Interno apri(const std::filesystem::path& path);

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

  private:
    std::unique_ptr<detail::DbStato> stato_;
};

// The slot at start-up, first rule that applies: a mode other than Locale gives a closed slot
// with MOTIVO_POSTAZIONE (the file is not touched); no path gives a closed slot without path and
// the platform error's text; otherwise Db::apri of the path.
Db apri_db(bool non_locale,
           const std::expected<std::filesystem::path, platform::PlatformError>& path);

// "db/unavailable" "database non disponibile ({path}): {reason}", with "percorso non
// determinabile" and "motivo sconosciuto" for what the slot lacks.
CmdError db_non_disponibile(const Db::Interno& slot);
// "db/locked" "accesso al database non disponibile".
CmdError db_segnato();

// Runs `work(store)` on the open store, holding the slot's mutex for the whole of it. A marked
// mutex answers db_segnato(), a closed store db_non_disponibile(); otherwise what the work
// answers. An exception from the work marks the mutex and goes on to the caller.
template <class F>
auto with_store(Db& db, F&& work) -> std::invoke_result_t<F&, store::Store&> {
    auto presa = db.prendi();
    if (presa.segnata()) return std::unexpected(db_segnato());
    if (!presa->store) return std::unexpected(db_non_disponibile(*presa));
    return work(*presa->store);
}

}  // namespace commands
