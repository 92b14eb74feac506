#pragma once
// The whole-database backup on the desktop: the core writes and reads the ".qvbackup" file
// (crm::backup_file), so the page never holds the gym data or the stores' records. Files live on
// disk, in deposits (commands/depositi.hpp) the page fills and drains.
//
//   backup_esporta {appVersion, exportedAt, manifest, stores, frase}
//       -> {file, byte}: writes the file into a new deposit. `manifest` is the JSON text the page
//          writes; `stores` is {"negozi": [names], "dati": {name: text}}: the core reads the stores
//          named, in that order, on the export's snapshot and writes their records as the page
//          writes them, record by record as they are read, except those whose records' JSON text
//          `dati` gives, and fills the manifest's "counts" and "athleteCount" from the records it
//          writes. (The older forms stay: the stores' JSON text, or {"deposito": name}, a deposit
//          the page sent holding that text gzip'd, dropped once taken.) `frase` the base64 of the
//          passphrase's UTF-8 bytes ("" for none).
//   backup_parte {file, da} -> {dati, fine}: the base64 of up to 8 MiB of the deposit from byte
//          `da`; `fine` when they reach its end.
//   backup_carica {file, dati, totale} -> {file}: appends base64 `dati` to the deposit `file`, or
//          to a new one of `totale` bytes when `file` is "".
//   backup_leggi {file, frase} -> {esito: "letto"|"errore"|"altrove", codice, versione,
//          exportedAt, manifest, gym, soci, counts, negozi, ignorate, nIgnorate, tabelleIgnorate,
//          nTabelleIgnorate}: reads the deposit
//          as the page's reader would (crm::backup_file; absent members are left out) and, when it
//          is read, prepares its restore: everything the file holds imported into a database of
//          its own beside the deposit, with every check of the restore (a refused import rejects
//          with the import's error), so "letto" means the restore will write it. `counts` has the
//          rows of each gym table by name when `gym`, else it is {}; `negozi` the records of each
//          of the page's stores; `ignorate` the settings keys this version does not know, skipped
//          (the first few), and `nIgnorate` how many rows; `tabelleIgnorate` the gym tables this
//          version does not know that hold rows, skipped (the first few), and `nTabelleIgnorate`
//          how many rows they hold.
//          When the file is read, the reading ends by taking the restore's mark for the question
//          the page now shows (Db::inizia_ripristino, lapsing after Depositi::DURATA_DOMANDA): from
//          then until the question is answered every write is refused ("db/restore-running"), so
//          what the page counts then is what the restore replaces; the answer adds `durante`
//          {scritture, passaggi, iscritti}: the writes answered ok while the file was read, of
//          them the check-ins registered and the members added (all replaced by the restore), and
//          `scadenza`, the seconds the question stays open at most: what is left of
//          Depositi::DURATA_DOMANDA since the first question after the last restore or cancel
//          (0: it lapsed at once), so reading again, the same file or another, never gives the desk
//          a longer wait. Dropping the deposit (Cancel) lets the mark go, and the next question
//          has its whole time.
//   backup_domanda {file} -> {aperta}: the page that read the file still shows its question: the
//          mark lives Depositi::VITA_DOMANDA longer (within `scadenza`). A page that stops saying
//          so (reloaded, closed, crashed) lets it lapse that soon: the desk writes again, the
//          restore of that reading is refused ("backup/domanda-scaduta") and the deposit goes with
//          the next one made. `aperta`: the question is still open (false once it lapsed).
//   backup_ripristina {file, frase} -> the same answer (without `manifest`): replaces the gym data
//          (when the file has some) and every store of the page with what the prepared database
//          holds, in one transaction, under the mark of the question (a lapsed question:
//          "backup/domanda-scaduta", nothing changed). A file not read first, or read with another
//          passphrase, is read again with the passphrase given, the mark taken before the reading
//          starts (a wrong passphrase answers "errore" "vault/bad-passphrase", nothing changed).
//   backup_chiudi {file} -> null: drops the deposit (an unknown one is no failure).
//
// The page reads a written file at the address "/qv-deposito/" followed by its name, on its own
// origin: the shell's scheme and the test bridge serve the deposit's bytes there from its file
// (`deposito_servito`), 404 for an unknown name. `backup_parte` remains for a host that has no
// such address. The page sends a file the same way, its raw bytes as the body of POST requests
// (`ricevi_pezzo`): "/qv-deposito/?totale=N" opens a deposit of N bytes with the first piece,
// "/qv-deposito/<name>" appends the next; each answers {"file": name}, or the refusal
// {code, message} with 404 (unknown deposit), 413 (above its size), 507 (no room on the disk) or
// 400. `backup_carica` remains for a host that has no such address.
//
// A deposit not found answers "backup/file-sconosciuto". Writing, reading and restoring are
// refused on a secondary workstation ("postazione/solo-principale") like the gym's own export and
// import.
//
// Beside the desk: writing, reading and restoring hold the mode's change lock shared, as a data
// call does (a change of mode waits for them; data calls run beside them). `backup_esporta` reads
// from one read transaction on a read connection (one consistent state, whatever the desk writes
// meanwhile); `backup_leggi` reads of the program's database only the largest ids of the check-ins
// and the members (it writes only the prepared one), then takes the restore's mark for the
// question. While the mark is held every use of the
// writing connection, the page's and the entrance server's, is refused at once
// ("db/restore-running"); the prepared rows are copied on a connection of its own (`sostituisci`);
// reads answer from the data as it was until the copy commits, and a second restore, or a reading
// of a deposit whose restore runs, is refused the same way. Each command tells the page how
// far it has come (EVENTO_AVANZAMENTO).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "commands/cmd_error.hpp"
#include "commands/db.hpp"
#include "commands/depositi.hpp"
#include "commands/table.hpp"
#include "crm/backup_file.hpp"
#include "store/shared_map.hpp"
#include "store/sqlite.hpp"

namespace commands {

// The restore's own connection to the database file at `percorso`: foreign keys not enforced row by
// row (the prepared rows were checked as a whole), the store's busy time-out and page cache.
std::expected<store::sql::Connection, CmdError> connessione_ripristino(
    const std::filesystem::path& percorso);

// Prepares the restore of `file` into a new database at `percorso` (the program's schema, nothing
// else in it): what the file holds imported with every check of the restore. The AUTOINCREMENT
// counters of the program's database `principale` (when given) are carried over first, so an id
// the file leaves to SQLite follows the program's own. Answers the reading (and the import's
// outcome when the file was read); a database that cannot be made is the refusal. `creato` is
// called once the new file exists, before anything is written into it.
std::expected<crm::backup_file::Ripristino, CmdError> prepara(
    const std::filesystem::path& percorso, crm::backup_file::Fonte& file,
    std::span<const std::uint8_t> frase, const crm::backup_file::Opzioni& opzioni,
    const std::filesystem::path* principale = nullptr,
    const std::function<void()>& creato = nullptr);

// Replaces the gym data (when `gym`) and every store of the page on `conn` with the rows of the
// prepared database at `preparato`, in one transaction: the gym tables' indexes that no row can
// break are dropped first and made again once every row is in (building an index once is several
// times quicker than keeping it up to date row by row). `avanzamento` is told the work done of
// `totale` (the rows copied, and each index's table's rows once it is made) now and then.
struct Lavoro {
    std::size_t fatto = 0;
    std::size_t totale = 0;
};
class Sostituzione {
  public:
    // Attaches the prepared database to `conn` and reckons the work (the rows to delete and to
    // copy, the indexes).
    static std::expected<Sostituzione, CmdError> apri(const store::sql::Connection& conn,
                                                      const std::filesystem::path& preparato,
                                                      bool gym);
    // The replacement, told how far it has come (at least every half second while it runs).
    std::expected<void, CmdError> esegui(const std::function<void(Lavoro)>& avanzamento = {});
    Sostituzione(Sostituzione&&) noexcept;
    ~Sostituzione();

  private:
    Sostituzione();
    struct Stato;
    std::unique_ptr<Stato> s_;
};
std::expected<void, CmdError> sostituisci(const store::sql::Connection& conn,
                                          const std::filesystem::path& preparato, bool gym,
                                          const std::function<void(Lavoro)>& avanzamento = {});

// Cuts the write-ahead log of the database once its readers let it go, trying on a thread and a
// connection of its own every PASSO from `richiedi` until the log is cut: a restore leaves in the
// log every page it wrote, and a read still going at its end (on a snapshot from before it) keeps
// the whole log, which nothing cut afterwards, so the database took twice its size on the disk for
// the rest of the run.
//
// Two steps, through the program's one place for checkpoints (store::checkpoint):
// 1. the log's frames into the file as far as the readers let it (`passivo`), beside the desk's
//    writes and reads, holding nothing they wait for; tried again until all of it is in the file,
//    that is until the readers of before the restore are gone; then the file's new pages sent to
//    the disk (store::su_disco), still beside the desk;
// 2. only then the cut (`tutto`, not waiting for anyone), in the writer's turn: it takes the slot's
//    mutex, as a write does, so the desk's writes queue behind it for the moment it lasts (the
//    frames committed since step 1, the log's truncation) instead of meeting its lock on the log in
//    the middle of their transactions, which they answered "db/locked". Readers still in the log
//    make it give up at once and let the writer go; it tries again a PASSO later.
// Meanwhile the desk's commits leave the log to it (store::RinvioCheckpoint): they no longer empty
// it themselves, which was copying the restore's pages while the desk waited for the answer.
class TaglioLog {
  public:
    static constexpr std::chrono::milliseconds PASSO{200};
    explicit TaglioLog(std::shared_ptr<Db> db);
    ~TaglioLog();
    TaglioLog(const TaglioLog&) = delete;
    TaglioLog& operator=(const TaglioLog&) = delete;
    // The log of the database file `db` is to be cut.
    void richiedi(std::filesystem::path db);
    // It is still trying.
    bool in_corso() const;

  private:
    void lavora();
    std::shared_ptr<Db> slot_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::filesystem::path db_;
    std::uint64_t richieste_ = 0, fatte_ = 0;
    bool fine_ = false;
    std::optional<store::RinvioCheckpoint> rinvio_;  // while a cut is asked for
    std::thread filo_;
};
TaglioLog& taglio_log(AppHandle& app);

// The event that tells the page how far `backup_esporta`, `backup_leggi` and `backup_ripristina`
// have come: {fase: "scrittura" (records and gym rows written of those to write), "lettura" (bytes
// of the file read) or "ripristino" (rows copied, and indexes made, of the whole), fatto, totale},
// the first at the start, then at most every 100 ms, at least every half second while the work
// goes on, and one with fatto = totale at the end of the work.
inline constexpr std::string_view EVENTO_AVANZAMENTO = "backup-avanzamento";

// Registers the seven backup_* commands.
void aggiungi_backup(Table& t);

// The application's deposits, in the folder "temporanei" of the data directory of `db`: made at
// start-up (what an earlier run left there goes then), or else on first use.
std::shared_ptr<Depositi> nuovi_depositi(const Db& db);
Depositi& depositi(AppHandle& app);

// The address path under which a deposit is served, and the deposit a path names (nullopt when
// the path is not such an address).
inline constexpr std::string_view DEPOSITO_PATH = "/qv-deposito/";
std::optional<std::string> deposito_servito(std::string_view path);

// A piece of a file the page sends to the address `path` (POST, the raw bytes as body): with the
// bare DEPOSITO_PATH, opens a deposit of `totale` bytes (the query's "totale") with it, else
// appends it to the deposit the path names. The deposit's name, or the refusal and its HTTP status:
// "backup/file-sconosciuto" 404, "backup/troppo-grande" 413, "backup/spazio" 507,
// "backup/scrittura" 500, "backup/argomento" 400 (no such path, no or a bad "totale").
struct PezzoRifiutato {
    int stato;
    CmdError errore;
};
std::expected<std::string, PezzoRifiutato> ricevi_pezzo(Depositi& depositi, std::string_view path,
                                                        std::optional<std::string_view> totale,
                                                        std::string_view dati);

}  // namespace commands
