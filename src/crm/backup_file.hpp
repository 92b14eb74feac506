#pragma once
// The whole-database backup file (".qvbackup") written and read by the core, so that a large gym
// never passes through the page whole: the gzip of one compact JSON envelope
//   {"format":"quorvi.dashboardBackup","schemaVersion":2,"appVersion":..,"exportedAt":..,
//    "encrypted":false,"payload":{"manifest":..,"stores":..,"crm":<export document>},
//    "checksum":"sha256:<hex of the payload's text>"}
// or, under a passphrase, "encrypted":true, "crypto" {"algorithm":"AES-GCM","kdf":"PBKDF2-SHA256",
// "iterations":600000,"salt","iv"} (base64 of 16 and 12 random bytes) and as "payload" the base64
// of the AES-256-GCM ciphertext (tag after it) of the payload's text, the checksum being over that
// base64 text. The page's own writer makes the same file; the manifest and the stores are the
// page's (their JSON text, as it writes them); the gym part is the export document of
// crm::backup, streamed from the database.
//
// Reading goes through the file once, in pieces, holding no more than one record of the page's
// stores or one row of the gym part and the buffers of the stream. It answers what the page's
// reader answers for the same file (the same checks, in the same order, with the same codes), or
// "altrove" when the file is not written as the page writes files (white space, other number or
// escape forms, member names twice or out of the page's order, a passphrase-encrypted payload the
// stream cannot decrypt as it passes...): the page then reads that file itself, as before.
//
// Under a passphrase the payload's text is gzip'd before it is encrypted (the page's reader takes a
// compressed plaintext, as it does in a vault file): the encrypted file of a big gym is about as
// small as the plain one. Such a file is written with "schemaVersion":3 (SCHEMA_CIFRATO). A
// plaintext that is not compressed, as earlier files have it, is read as before. The text a file
// may hold (inflated, and inflated again inside the ciphertext) is bounded by its own size:
// MAX_TESTO, or RAPPORTO_TESTO times the file's bytes when that is more (the most deflate can make
// of a byte), so the work stays bounded by the file while no file gzip writes, whatever the
// program's data, is out of reach.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crm/backup.hpp"
#include "crm/error.hpp"
#include "store/sqlite.hpp"
#include "util/crypto.hpp"

namespace crm::backup_file {

using store::sql::Connection;

inline constexpr std::string_view FORMATO = "quorvi.dashboardBackup";
// The schema a file is written with: 2 for a plain file; 3 under a passphrase, whose payload is
// compressed before it is encrypted, which readers of schema 2 cannot read (they refuse 3 as a file
// of a newer version, rather than as a damaged one). Files of 1, 2 and 3 are read, a compressed
// plaintext or not under any of them (files of schema 2 with one were written before 3 was).
inline constexpr int SCHEMA = 2;
inline constexpr int SCHEMA_CIFRATO = 3;
inline constexpr std::uint32_t ITERAZIONI = 600000;
// The largest key-derivation count a file may ask for (as the page allows).
inline constexpr std::uint32_t MAX_ITERAZIONI = 10'000'000;
// The text (inflated) any file may hold; a larger file may hold RAPPORTO_TESTO times its bytes: no
// deflate stream inflates a byte to more (a match of 258 bytes in two bits), so neither does a file
// the program writes, whose text comes to 8 to 14 bytes a byte.
inline constexpr std::size_t MAX_TESTO = std::size_t{1} << 30;
inline constexpr std::size_t RAPPORTO_TESTO = 1032;
std::size_t tetto_testo(std::size_t byte_file);
// The manifest's text handed back (the program writes a few hundred bytes); a longer one leaves
// the file to the page.
inline constexpr std::size_t MAX_MANIFEST = std::size_t{1} << 20;
// A record of the page's stores as the page's store takes it: nested at most MAX_PROFONDITA_DOC
// deep and its JSON text, as stored, at most MAX_DOCUMENTO bytes (the bound of the store's writes,
// `db_put`, `db_add` and a batch's puts, on the text they store: a record the program stored is
// one its backup carries back). Its text is held while it passes, no further than the bound; a
// member that names it (its key, its athlete) no further than MAX_TESTO_DOCUMENTO.
inline constexpr std::size_t MAX_PROFONDITA_DOC = 512;
inline constexpr std::size_t MAX_DOCUMENTO = std::size_t{126} << 20;
inline constexpr std::size_t MAX_TESTO_DOCUMENTO = std::size_t{512} << 20;
// Compression level of the file: text compresses to about a thirteenth at level 1, in a third of
// the time of level 6 for about a quarter more bytes.
inline constexpr int LIVELLO = 1;

struct Intestazione {
    std::string app_version;
    std::string exported_at;
};

// Receives the file's bytes in order, in pieces of about 1 MiB.
using Uscita = std::function<void(std::string_view)>;

// Told how far a long piece of work has come: the records and gym rows written so far (writing),
// or the bytes of the file passed so far (reading), now and then. A reading tells it at least every
// FETTA_LETTURA bytes of the file and, while those take long, at least every half second: a figure
// within them that moves a quarter of what is left each time and never reaches their end before
// they are read. Its calls may come from a thread of the reading's own, one at a time, all of them
// before the reading returns.
using Avanzamento = std::function<void(std::size_t fatto)>;
inline constexpr std::size_t FETTA_LETTURA = std::size_t{64} << 10;

// Writes the text of the stores object in pieces to `uscita`, telling `scritti` the records
// written so far now and then.
using ScriviNegozi = std::function<Result<void>(const Uscita& uscita, const Avanzamento& scritti)>;

// Told each value of the gym data that a restore of the file would refuse, with the restore's
// error (see crm::backup::scrivi_export).
using Rifiutato = std::function<void(const CrmError&)>;

// Writes the file: the manifest as given and the stores as `negozi` writes them (each a JSON
// object in the page's canonical form), the gym data from `conn`; encrypted when `frase` (the
// passphrase's UTF-8 bytes) is not empty. SQLite failures as CrmError. The file is written
// whole even when `rifiutato` is told of values its restore would refuse.
Result<void> scrivi(const Connection& conn, const Intestazione& testa, std::string_view manifest,
                    const ScriviNegozi& negozi, std::span<const std::uint8_t> frase,
                    const Uscita& uscita, int livello = LIVELLO,
                    const Avanzamento& avanzamento = {}, const Rifiutato& rifiutato = {});
// The same with the stores' whole text given (checked to be a canonical object, else
// "crm/invalid-input").
Result<void> scrivi(const Connection& conn, const Intestazione& testa, std::string_view manifest,
                    std::string_view stores, std::span<const std::uint8_t> frase,
                    const Uscita& uscita, int livello = LIVELLO,
                    const Avanzamento& avanzamento = {}, const Rifiutato& rifiutato = {});

struct Lettura {
    enum class Esito { letto, errore, altrove };
    Esito esito = Esito::errore;
    // On `errore`: the page's code ("vault/malformed", "vault/bad-schema",
    // "vault/unsupported-version", "vault/bad-passphrase", "vault/bad-checksum"), or "base64" for a
    // salt that is not base64 (the page's reader fails there with an error without code).
    std::string codice;
    // Members as written (JSON text); absent when the file lacks them.
    std::optional<std::string> versione;     // the envelope's schemaVersion (unsupported-version)
    std::optional<std::string> exported_at;  // the envelope's exportedAt
    std::optional<std::string> manifest;
    bool gym = false;       // the payload has "crm" and it is not null
    std::int64_t soci = 0;  // elements of its "members" table, when that is a list
    // With `gym`: the elements of each table's list, counted as they pass, for "crm_settings" and
    // every table of crm::backup::export_tables() (0 when the table is absent or not a list).
    std::map<std::string, std::int64_t, std::less<>> righe;
    // The records of each store of the page (store::schema::stores()) that a restore writes: the
    // elements of its list that are not null (0 when the store is absent or not a list).
    std::map<std::string, std::int64_t, std::less<>> negozi;
};

// The bytes of a file, read once from the start in pieces.
class Fonte {
  public:
    virtual ~Fonte() = default;
    // The file's length.
    virtual std::size_t dimensione() const = 0;
    // The next bytes (valid until the next call); empty at the end; nullopt when they cannot be
    // read (the file counts as cut there).
    virtual std::optional<std::span<const std::uint8_t>> prossimi() = 0;
};

// A file in memory, handed out in pieces of 256 KiB.
class FonteMemoria final : public Fonte {
  public:
    explicit FonteMemoria(std::span<const std::uint8_t> file) : file_(file) {}
    std::size_t dimensione() const override { return file_.size(); }
    std::optional<std::span<const std::uint8_t>> prossimi() override;

  private:
    std::span<const std::uint8_t> file_;
    std::size_t at_ = 0;
};

// Keys derived from passphrases, kept for a short time so that a file read and then restored is
// derived for once. An entry is found by a keyed hash of the derivation's inputs (passphrase,
// salt, iterations), so no passphrase is kept; keys are wiped when they leave. Thread-safe.
class Chiavi {
  public:
    using Chiave = std::array<std::uint8_t, 32>;
    explicit Chiavi(std::chrono::steady_clock::duration durata = std::chrono::minutes(10),
                    std::size_t quante = 4);
    ~Chiavi();
    Chiavi(const Chiavi&) = delete;
    Chiavi& operator=(const Chiavi&) = delete;

    // The key for these inputs: kept, else derived (PBKDF2-SHA256) and kept; nullopt when the
    // derivation is refused.
    std::optional<Chiave> deriva(std::span<const std::uint8_t> frase,
                                 std::span<const std::uint8_t> sale, std::uint32_t iterazioni);
    // Derivations run so far (a key found kept is not one).
    std::uint64_t derivazioni() const;
    // Forgets every key.
    void svuota();

  private:
    struct Voce {
        util::Digest id;
        Chiave chiave;
        std::chrono::steady_clock::time_point quando;
    };
    util::Digest id(std::span<const std::uint8_t> frase, std::span<const std::uint8_t> sale,
                    std::uint32_t iterazioni) const;
    void scadute(std::chrono::steady_clock::time_point adesso);

    std::chrono::steady_clock::duration durata_;
    std::size_t quante_;
    util::Bytes pepe_;  // random, for the entries' hash
    mutable std::mutex mutex_;
    std::vector<Voce> voci_;
    std::uint64_t derivazioni_ = 0;
};

struct Opzioni {
    // Keys a reading of the same file derived (the key is derived at most once per file).
    Chiavi* chiavi = nullptr;
    // Told the bytes of the file passed so far.
    Avanzamento avanzamento;
    // Told how far the check of the gym part's references has come, once the file is read (its
    // work done of the whole; backup::Importatore::finisci).
    backup::Importatore::Verifica verifica;
    // A restore also replaces the page's stores: the connection holds their tables (else the
    // records are checked as the store would take them, and not written).
    bool negozi = false;
    // The largest record, as the page measures it, and the longest text of a gym column (tests give
    // smaller ones).
    std::size_t max_documento = MAX_DOCUMENTO;
    std::size_t max_testo = backup::MAX_TESTO_CAMPO;
};

// Reads a file (gzip or plain text) with the passphrase's UTF-8 bytes (empty: none). The key is
// derived at most once (a second "payload" member is refused before it could be).
Lettura leggi(Fonte& file, std::span<const std::uint8_t> frase, const Opzioni& opzioni = {});
Lettura leggi(std::span<const std::uint8_t> file, std::span<const std::uint8_t> frase,
              Chiavi* chiavi = nullptr, const Avanzamento& avanzamento = {});

struct Ripristino {
    Lettura lettura;
    // When the file was read: the import's outcome (its gym part and its stores' records).
    std::optional<Result<void>> importazione;
    // Settings keys of the gym part this version does not know, skipped: the first few names, in
    // the file's order, and how many rows were skipped.
    std::vector<std::string> ignorate;
    std::int64_t n_ignorate = 0;
    // Tables of the gym part this version does not know, holding at least one row, skipped: the
    // first few names (as an error message quotes them), in the file's order, and how many rows
    // they hold.
    std::vector<std::string> tabelle_ignorate;
    std::int64_t righe_ignorate = 0;
};

// Reads the file as `leggi` does and imports what it holds while it passes, in one transaction
// (joining the caller's when one is open), committed only when the file was read whole and the
// import succeeded; otherwise nothing changes. The gym part replaces the gym data
// (crm::backup's import) when the file has one; each record of the page's stores is checked as
// the page's store takes a document (nesting, size, its key; an athlete whose identity holds
// "::" is refused as "vault/malformed") and, with `opzioni.negozi`, every store is replaced by
// the file's records (a store the file lacks ends empty). The first refused record is the
// answer; else the gym import's.
Ripristino ripristina(const Connection& conn, Fonte& file, std::span<const std::uint8_t> frase,
                      const Opzioni& opzioni = {});
Ripristino ripristina(const Connection& conn, std::span<const std::uint8_t> file,
                      std::span<const std::uint8_t> frase, Chiavi* chiavi = nullptr,
                      const Avanzamento& avanzamento = {});

}  // namespace crm::backup_file
