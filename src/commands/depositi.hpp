#pragma once
// The files of the whole backup that pass between the page and the core: the file the core wrote
// for the page to save, or the one the page sends for the core to read and restore. Each lives in
// a file of its own in a folder of the data directory ("temporanei", made 0700, each file 0600,
// held under an exclusive lock while it lives), never whole in memory, so no size of the program's
// own data is out of reach: the refusal is the disk's, named as such. At most QUANTI deposits are
// kept; a further one drops the one used least recently. A restore's prepared database (see
// commands/backup.hpp) lives beside its deposit and goes with it. Files left by a run that ended
// without removing them are removed by the next one; every file is removed when the deposits go.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/cmd_error.hpp"
#include "commands/db.hpp"
#include "crm/backup_file.hpp"
#include "util/descrittore.hpp"

namespace commands {

using util::Descrittore;

// A deposit's whole bytes, read once from the start on a descriptor of their own (the deposit may
// be dropped meanwhile: its bytes stay readable to this reader).
class FonteDeposito final : public crm::backup_file::Fonte {
  public:
    FonteDeposito(Descrittore fd, std::size_t dimensione)
        : fd_(std::move(fd)), dimensione_(dimensione) {}
    std::size_t dimensione() const override { return dimensione_; }
    std::optional<std::span<const std::uint8_t>> prossimi() override;

  private:
    Descrittore fd_;
    std::size_t dimensione_;
    std::size_t at_ = 0;
    std::string buffer_;
};

// A restore's database prepared from a deposit, removed when the last holder lets it go.
class Preparato {
  public:
    explicit Preparato(std::filesystem::path percorso) : percorso_(std::move(percorso)) {}
    ~Preparato();
    Preparato(const Preparato&) = delete;
    Preparato& operator=(const Preparato&) = delete;
    const std::filesystem::path& percorso() const { return percorso_; }
    // Marks the file as in use by this process, for as long as it lives: a lock on a byte SQLite
    // never locks, which `store::held_by_live_process` sees from any process.
    void blocca();
    // What `backup_leggi` answered for it, whether the file has gym data, and the print of the
    // passphrase it was read with (commands/backup.cpp).
    nlohmann::json risposta;
    bool gym = false;
    std::string impronta;
    // Its restore is copying it.
    std::atomic<bool> in_copia = false;

    // The restore's mark taken when the question before it was shown: kept until the restore
    // takes it (or the prepared database goes, which lets it go).
    void tieni_domanda(Db::Ripristino segno);
    std::optional<Db::Ripristino> prendi_domanda();
    // The page that asked is still there: the question's mark lives on (Ripristino::rinnova);
    // false when no question is open any more.
    bool rinnova_domanda();
    // A question was asked and lapsed unanswered.
    bool domanda_scaduta();
    // A question was asked about this reading (held, lapsed or taken by its restore).
    bool domandata() const { return domandata_; }

  private:
    std::filesystem::path percorso_;
    Descrittore blocco_;
    std::mutex mutex_;
    std::optional<Db::Ripristino> domanda_;
    bool domandata_ = false;
};

class Depositi {
  private:
    struct Deposito {
        std::string nome;
        std::filesystem::path percorso;
        Descrittore fd;  // holds the file's lock while it lives
        std::size_t totale = 0;
        std::size_t atteso = 0;  // bytes a deposit opened with `apri` was opened for
        bool caricato = false;
        std::shared_ptr<Preparato> preparato;
    };

  public:
    static constexpr std::size_t QUANTI = 4;
    // How long the question before a restore stays open (the restore's mark held) before it lapses
    // by itself: a forgotten dialog never blocks the desk and the tablets for long.
    static constexpr std::chrono::steady_clock::duration DURATA_DOMANDA = std::chrono::minutes(2);
    std::chrono::steady_clock::duration durata_domanda = DURATA_DOMANDA;
    // How long the question stays open without hearing from the page that asked (`backup_domanda`,
    // every 2 s while it shows): a page reloaded, closed or crashed lets the desk write again this
    // soon, not at the end of DURATA_DOMANDA.
    static constexpr std::chrono::steady_clock::duration VITA_DOMANDA = std::chrono::seconds(10);
    std::chrono::steady_clock::duration vita_domanda = VITA_DOMANDA;
    // DURATA_DOMANDA runs from the first question asked after the last restore or cancel (a
    // deposit read with a question closed, `chiudi`), whatever is read meanwhile and in whichever
    // deposit: reading a file again gives its question no more time, and once that time is over a
    // question lapses as soon as it is asked. Once the desk has gone as long again without a
    // question (twice DURATA_DOMANDA after the first), the next one is a first one again: a page
    // that went away mid-question leaves no lapsed time behind for long.
    struct TempoDomanda {
        std::chrono::steady_clock::time_point inizio;  // when the first question was asked
        std::chrono::steady_clock::duration resta;     // what is left of its time (none: 0)
    };
    // The time of a question asked now; `domanda_posta` records it once the question is asked.
    TempoDomanda tempo_domanda();
    void domanda_posta(std::chrono::steady_clock::time_point inizio);
    // A restore begins: the next question's time starts afresh.
    void domande_finite();
    // The clock of the questions' time (tests move it).
    std::function<std::chrono::steady_clock::time_point()> orologio = [] {
        return std::chrono::steady_clock::now();
    };
    // The free room on the disk of the data folder that a restore's copy and a new deposit
    // assume; the file system's when unset (tests set it).
    std::optional<std::uint64_t> spazio_libero;
    // The most bytes one request body may bring (the page sends pieces of 16 MiB).
    static constexpr std::size_t PEZZO_MASSIMO = std::size_t{64} << 20;

    // Deposits in `cartella` (made when missing); its files that no live deposit holds are
    // removed. Without a folder (no data directory), every deposit is refused.
    explicit Depositi(std::optional<std::filesystem::path> cartella);
    ~Depositi();
    Depositi(const Depositi&) = delete;
    Depositi& operator=(const Depositi&) = delete;

    const std::optional<std::filesystem::path>& cartella() const { return cartella_; }

    // A deposit being written by the core: bytes appended in order, then `fine`.
    class Scrittura {
      public:
        Scrittura(Scrittura&&) noexcept = default;
        ~Scrittura();
        // Appends; a failure (the disk full) is kept and answered by `fine`.
        void scrivi(std::string_view dati);
        // The deposit registered under its name, or the refusal (nothing kept).
        std::expected<std::string, CmdError> fine();

      private:
        friend class Depositi;
        Scrittura(Depositi& d, Deposito nuovo) : d_(&d), deposito_(std::move(nuovo)) {}
        Depositi* d_;
        Deposito deposito_;  // `totale`: the bytes written so far
        int errore_ = 0;
    };
    std::expected<Scrittura, CmdError> scrivi();

    // A new deposit of `totale` bytes to come; its name. Refused "backup/spazio" when the disk's
    // free room cannot hold it with the bytes still to come of the deposits kept beside it. No
    // room is reserved: a deposit takes on the disk what it was sent.
    std::expected<std::string, CmdError> apri(std::size_t totale);
    // Appends to a deposit opened with `apri`. On `guasto` (the write failed), `errore` gets the
    // refusal: "backup/spazio" for a full disk, else "backup/scrittura" naming the folder and
    // the cause.
    enum class Esito { fatto, sconosciuto, oltre, guasto };
    Esito aggiungi(const std::string& nome, std::string_view dati, CmdError* errore = nullptr);

    // Up to `quanti` bytes from `da`; nullopt for an unknown deposit. `fine`: they reach its end.
    struct Parte {
        std::string dati;
        bool fine = false;
    };
    std::optional<Parte> parte(const std::string& nome, std::size_t da, std::size_t quanti);

    // A descriptor of a whole deposit and its length; nullopt when unknown or not yet whole.
    struct Aperto {
        Descrittore fd;
        std::size_t dimensione = 0;
    };
    std::optional<Aperto> leggi(const std::string& nome);

    // The restore prepared from the deposit (kept with it), the place for a new one, and
    // whether the deposit is known.
    std::shared_ptr<Preparato> preparato(const std::string& nome);
    std::optional<std::filesystem::path> posto_preparato(const std::string& nome);
    void tieni_preparato(const std::string& nome, std::shared_ptr<Preparato> p);
    void lascia_preparato(const std::string& nome);

    void chiudi(const std::string& nome);

  private:
    std::list<Deposito>::iterator trova(const std::string& nome);  // most recent first
    // Moves to `andati` the deposits whose question lapsed unanswered (the page that read them is
    // gone, or let the question go): nobody restores them any more. The caller holds `mutex_`.
    void scaduti(std::list<Deposito>& andati);
    // A new file in the folder, locked, with its deposit's name and path.
    std::expected<Deposito, CmdError> nuovo_file();
    std::string aggiungi_deposito(Deposito d);
    void via(std::list<Deposito>& andati);
    // `spazio_libero`, else the free room of the folder's file system (none when unknown).
    std::optional<std::uint64_t> libero() const;

    std::optional<std::filesystem::path> cartella_;
    std::mutex mutex_;
    std::list<Deposito> depositi_;
    std::optional<std::chrono::steady_clock::time_point> prima_domanda_;
};

// "backup/spazio": the data directory's disk cannot hold the work.
CmdError spazio_esaurito(std::string_view cosa);

// Why a file operation failed (its errno), in words for a message: "permesso negato", "il disco è
// in sola lettura", ...
std::string causa_di(int errno_);
// The same as a code, for the page to say it in the screen's language: "permesso",
// "sola-lettura", "cartella-assente", "file-nel-percorso", "spazio", "disco", "percorso-lungo",
// "collegamenti", "file-aperti", "file-grande", else "sistema".
std::string_view codice_causa(int errno_);

// "backup/scrittura" with `testo` (naming the folder and the cause in words) and the fields
// `motivo` "cartella", `cartella` and `causa` (codice_causa).
CmdError cartella_non_scrivibile(std::string testo, const std::filesystem::path& cartella,
                                 int errno_);

}  // namespace commands
