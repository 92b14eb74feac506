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
// Reading goes through the file once, in pieces, holding no more than the page's parts (manifest
// and stores, handed back as written), one row of the gym part and the buffers of the stream. It
// answers what the page's reader answers for the same file (the same checks, in the same order,
// with the same codes), or "altrove" when the file is not written as the page writes files (white
// space, other number or escape forms, member names twice or out of the page's order, a
// passphrase-encrypted payload the stream cannot decrypt as it passes...): the page then reads that
// file itself, as before. A file is read this way up to 1 GiB of text (the page stops at 128 MiB).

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

#include "crm/error.hpp"
#include "store/sqlite.hpp"
#include "util/crypto.hpp"

namespace crm::backup_file {

using store::sql::Connection;

inline constexpr std::string_view FORMATO = "quorvi.dashboardBackup";
inline constexpr int SCHEMA = 2;
inline constexpr std::uint32_t ITERAZIONI = 600000;
// The largest key-derivation count a file may ask for (as the page allows).
inline constexpr std::uint32_t MAX_ITERAZIONI = 10'000'000;
// The most text (inflated) one file may hold.
inline constexpr std::size_t MAX_TESTO = std::size_t{1} << 30;
// The most text the manifest or the stores may hold: what the page takes in one piece.
inline constexpr std::size_t MAX_PARTE = std::size_t{128} << 20;
// Compression level of the file: text compresses to about a thirteenth at level 1, in a third of
// the time of level 6 for about a quarter more bytes.
inline constexpr int LIVELLO = 1;

struct Intestazione {
    std::string app_version;
    std::string exported_at;
};

// Receives the file's bytes in order, in pieces of about 1 MiB.
using Uscita = std::function<void(std::string_view)>;

// Told how far a long piece of work has come: the gym rows written so far (writing), or the bytes
// of the file passed so far (reading), now and then.
using Avanzamento = std::function<void(std::size_t fatto)>;

// Writes the file: the manifest and the stores as given (each must be a JSON object in the
// page's canonical form, else "crm/invalid-input"), the gym data from `conn`; encrypted when
// `frase` (the passphrase's UTF-8 bytes) is not empty. SQLite failures as CrmError.
Result<void> scrivi(const Connection& conn, const Intestazione& testa, std::string_view manifest,
                    std::string_view stores, std::span<const std::uint8_t> frase,
                    const Uscita& uscita, int livello = LIVELLO,
                    const Avanzamento& avanzamento = {});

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
    std::optional<std::string> manifest, stores;
    bool gym = false;       // the payload has "crm" and it is not null
    std::int64_t soci = 0;  // elements of its "members" table, when that is a list
    // With `gym`: the elements of each table's list, counted as they pass, for "crm_settings" and
    // every table of crm::backup::export_tables() (0 when the table is absent or not a list).
    std::map<std::string, std::int64_t, std::less<>> righe;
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

// Reads a file (gzip or plain text) with the passphrase's UTF-8 bytes (empty: none). The key is
// derived at most once (a second "payload" member is refused before it could be), through
// `chiavi` when given.
Lettura leggi(std::span<const std::uint8_t> file, std::span<const std::uint8_t> frase,
              Chiavi* chiavi = nullptr, const Avanzamento& avanzamento = {});

struct Ripristino {
    Lettura lettura;
    // When the file was read and has a gym part: the import's outcome.
    std::optional<Result<void>> importazione;
};

// Reads the file as `leggi` does and imports its gym part while it passes (crm::backup's import,
// in one transaction, joining the caller's when one is open), committed only when the file was
// read whole and the import succeeded; otherwise nothing changes. With the `chiavi` a `leggi` of
// the same file used, the key it derived is used again.
Ripristino ripristina(const Connection& conn, std::span<const std::uint8_t> file,
                      std::span<const std::uint8_t> frase, Chiavi* chiavi = nullptr,
                      const Avanzamento& avanzamento = {});

}  // namespace crm::backup_file
