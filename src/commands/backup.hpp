#pragma once
// The whole-database backup on the desktop: the core writes and reads the ".qvbackup" file
// (crm::backup_file), so the page never holds the gym data. Files live in memory, in deposits the
// page fills and drains in parts of 8 MiB (base64 in the answers and arguments).
//
//   backup_esporta {appVersion, exportedAt, manifest, stores, frase}
//       -> {file, byte}: writes the file into a new deposit. `manifest` and `stores` are the JSON
//          texts the page writes (`stores` may instead be {"deposito": name}: a deposit the page
//          sent at the deposits' address holding that text gzip'd, dropped once taken; or
//          {"negozi": [names], "dati": {name: text}}: the core reads the stores named, in that
//          order, on the export's snapshot and writes their records as the page writes them, except
//          those whose records' JSON text `dati` gives, and fills the manifest's "counts" and
//          "athleteCount" from what it wrote); `frase` the base64 of the passphrase's UTF-8 bytes
//          ("" for none).
//   backup_parte {file, da} -> {dati, fine}: the base64 of up to 8 MiB of the deposit from byte
//          `da`; `fine` when they reach its end.
//   backup_carica {file, dati, totale} -> {file}: appends base64 `dati` to the deposit `file`, or
//          to a new one of `totale` bytes when `file` is "" (at most 256 MiB).
//   backup_leggi {file, frase} -> {esito: "letto"|"errore"|"altrove", codice, versione,
//          exportedAt, manifest, stores, gym, soci, counts}: reads the deposit as the page's reader
//          would (crm::backup_file::Lettura; absent members are left out); `counts` has the rows
//          of each gym table by name when `gym`, else it is {}.
//   backup_ripristina {file, frase} -> {esito, codice, versione, gym, soci, counts}: reads it
//          again (with the key the reading derived, kept for a few minutes) and replaces the gym
//          data with its gym part, in one transaction; a refused import rejects with the import's
//          error.
//   backup_chiudi {file} -> null: drops the deposit (an unknown one is no failure).
//
// The page reads a written file whole, without base64 and JSON, at the address "/qv-deposito/"
// followed by its name, on its own origin: the shell's scheme and the test bridge serve the
// deposit's bytes there (`deposito_servito`), 404 for an unknown name. `backup_parte` remains for
// a host that has no such address. The page sends a file the same way, its raw bytes as the body
// of POST requests (`ricevi_pezzo`): "/qv-deposito/?totale=N" opens a deposit of N bytes with the
// first piece, "/qv-deposito/<name>" appends the next; each answers {"file": name}, or the
// refusal {code, message} with 404 (unknown deposit), 413 (above its size) or 400. `backup_carica`
// remains for a host that has no such address.
//
// The deposits are the managed state Depositi, registered by the first backup command. A deposit
// not found answers "backup/file-sconosciuto". Writing, reading and restoring are
// refused on a secondary workstation ("postazione/solo-principale") like the gym's own export and
// import. At most four deposits are kept; a fifth drops the one used least recently.
//
// Beside the desk: writing, reading and restoring hold the mode's change lock shared, as a data
// call does (a change of mode waits for them; data calls run beside them). `backup_esporta` reads
// the gym from one read transaction on a read connection (one consistent state, whatever the desk
// writes meanwhile); `backup_leggi` touches no table. `backup_ripristina` replaces the rows on a
// connection of its own (`connessione_ripristino`, `ripristina_su`) under the slot's restore mark
// (Db::inizia_ripristino): meanwhile every use of the writing connection, the page's and the
// entrance server's, is refused at once ("db/restore-running"), reads answer from the gym as it
// was until the restore commits, and a second restore is refused the same way. Each of the three
// tells the page how far it has come (EVENTO_AVANZAMENTO).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/cmd_error.hpp"
#include "commands/table.hpp"
#include "crm/backup_file.hpp"
#include "store/sqlite.hpp"

namespace commands {

class Depositi {
  public:
    static constexpr std::size_t MASSIMO = std::size_t{256} << 20;  // bytes of one deposit
    static constexpr std::size_t QUANTI = 4;

    // A new deposit made of the given pieces; its name.
    std::string nuovo(std::vector<std::string> pezzi);
    // A new deposit of `totale` bytes to come; nullopt when above MASSIMO.
    std::optional<std::string> apri(std::size_t totale);
    // Appends to the deposit; false when it would pass the size it was opened with.
    enum class Esito { fatto, sconosciuto, oltre };
    Esito aggiungi(const std::string& nome, std::string_view dati);
    // Up to `quanti` bytes from `da`; nullopt for an unknown deposit. `fine`: they reach its end.
    struct Parte {
        std::string dati;
        bool fine = false;
    };
    std::optional<Parte> parte(const std::string& nome, std::size_t da, std::size_t quanti);
    // `work` over the deposit's bytes (a loaded deposit not yet whole reads as empty); nullopt
    // for an unknown deposit.
    template <class F>
    auto con(const std::string& nome, F&& work)
        -> std::optional<std::invoke_result_t<F&, std::string_view>>;
    void chiudi(const std::string& nome);
    // The pieces of a whole deposit, shared (nothing is copied), for serving; nullopt when unknown
    // or not yet whole.
    std::optional<std::vector<std::shared_ptr<std::string>>> pezzi(const std::string& nome);

  private:
    struct Deposito {
        std::string nome;
        std::vector<std::shared_ptr<std::string>> pezzi;  // in order; a loaded one is one piece
        std::size_t totale = 0;
        std::size_t atteso = 0;  // bytes a loaded deposit was opened for
        bool caricato = false;
    };
    std::list<Deposito>::iterator trova(const std::string& nome);  // most recent first
    std::string aggiungi_deposito(Deposito d);

    std::mutex mutex_;
    std::list<Deposito> depositi_;
};

template <class F>
auto Depositi::con(const std::string& nome, F&& work)
    -> std::optional<std::invoke_result_t<F&, std::string_view>> {
    std::vector<std::shared_ptr<std::string>> pezzi;
    {
        std::lock_guard lock(mutex_);
        auto it = trova(nome);
        if (it == depositi_.end()) return std::nullopt;
        // A loaded deposit is read once it is whole: no piece changes after that.
        if (!it->caricato || it->totale == it->atteso) pezzi = it->pezzi;
    }
    if (pezzi.size() == 1) return work(std::string_view(*pezzi.front()));
    std::string tutto;
    for (const auto& p : pezzi) tutto += *p;
    return work(std::string_view(tutto));
}

// The restore's own connection to the database file at `percorso`: foreign keys not enforced row by
// row (the import checks every reference once, at its end, and replaces every table that holds
// one), the store's busy time-out and page cache.
std::expected<store::sql::Connection, CmdError> connessione_ripristino(
    const std::filesystem::path& percorso);

// Reads the backup file (`frase`: the passphrase's UTF-8 bytes, empty for none) and replaces the
// gym data with its gym part on `conn`, in one transaction of its own: the gym tables' indexes
// that no row can break are dropped first and made again once every row is in (building an index
// once is several times quicker than keeping it up to date row by row); committed only when the
// file was read whole and the import succeeded, else nothing changes. Answers what
// `backup_ripristina` answers; a refused import is the import's error. `chiavi`: the keys a
// reading of the same file derived; `avanzamento`: told the bytes of the file read so far.
std::expected<Json, CmdError> ripristina_su(const store::sql::Connection& conn,
                                            std::span<const std::uint8_t> file,
                                            std::span<const std::uint8_t> frase,
                                            crm::backup_file::Chiavi* chiavi = nullptr,
                                            const crm::backup_file::Avanzamento& avanzamento = {});

// The event that tells the page how far `backup_esporta`, `backup_leggi` and `backup_ripristina`
// have come: {fase: "scrittura" (gym rows written of those to write), "lettura" or "ripristino"
// (bytes of the file read), fatto, totale}, the first at the start, then at most every 100 ms,
// and one with fatto = totale at the end of the work.
inline constexpr std::string_view EVENTO_AVANZAMENTO = "backup-avanzamento";

// Registers the six backup_* commands.
void aggiungi_backup(Table& t);

// The application's deposits (registered on first use).
Depositi& depositi(AppHandle& app);

// The address path under which a deposit is served, and the deposit a path names (nullopt when
// the path is not such an address).
inline constexpr std::string_view DEPOSITO_PATH = "/qv-deposito/";
std::optional<std::string> deposito_servito(std::string_view path);

// A piece of a file the page sends to the address `path` (POST, the raw bytes as body): with the
// bare DEPOSITO_PATH, opens a deposit of `totale` bytes (the query's "totale") with it, else
// appends it to the deposit the path names. The deposit's name, or the refusal and its HTTP status:
// "backup/file-sconosciuto" 404, "backup/troppo-grande" 413, "backup/argomento" 400 (no such path,
// no or a bad "totale").
struct PezzoRifiutato {
    int stato;
    CmdError errore;
};
std::expected<std::string, PezzoRifiutato> ricevi_pezzo(Depositi& depositi, std::string_view path,
                                                        std::optional<std::string_view> totale,
                                                        std::string_view dati);

}  // namespace commands
