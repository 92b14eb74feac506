#pragma once
// postazione.json: the link of a secondary workstation to its main, directly in the data
// directory (always given by the caller). Present means secondary; absent means standalone or
// main; present but unreadable means that no data call can run.
//
// The file holds the device token and signing secret in clear text: its mode 0600 is their only
// protection, so every save goes through a new temporary file created with that mode.
//
// Format: UTF-8 JSON, the keys in the order of the structs below, two spaces of indentation per
// level, a space after each colon, each array element on its own line ([] when empty), non-ASCII
// characters unescaped, no line break after the closing brace.
//
// Reading: every key is required but the two optional ones below, unknown keys are ignored; a key
// given twice in the same object, a value of the wrong type, a `porta` outside 0..65535, a
// negative or fractional `seq_tetto`, invalid UTF-8 or anything but white space after the object
// make the file unreadable.
//
// Four optional keys follow `seq_tetto`, each written only when it holds something, so a file
// without them reads as before and a program that does not know them ignores them:
// - "epoca": the epoch of the main's replay record, as the pairing reply gave it (a main that
//   gives none leaves it out): an uncertain write sent under another pairing is retried under its
//   request id only when both epochs are known and equal (postazioni/incerte.hpp);
// - "macchina": the machine identity this computer paired under (the "X-QV-Macchina" it sent):
//   the main finds the records of an earlier pairing through it, so an uncertain write is retried
//   by another pairing only when both were made under the same identity. A value that is not a
//   text is ignored (an unknown identity: such a write is refused as possibly run);
// - "abbinata": when this computer paired, Unix seconds of its clock then. Written at pairing and
//   kept, for a program that reads it; nothing here decides by it (a certificate refused only for
//   its dates is told as such without it: verifica.hpp). A value that is not an integer is ignored;
// - "rifiuto": {"code", "message"}, the main's refusal of this workstation
//   ("postazione/non-autorizzata") while it stands, so that a restart sends nothing to the main
//   until the user retries or pairs again. A value of the wrong shape is ignored: it may only
//   make one request go out.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errore.hpp"

namespace postazioni::config {

inline constexpr std::string_view NOME_FILE = "postazione.json";

// The main workstation as stored.
struct Principale {
    std::string nome;                    // the main's name, as it reports it
    std::vector<std::string> indirizzi;  // its addresses, in the order they are tried
    std::uint16_t porta = 0;             // its entrance server's port
    std::string impronta;                // SHA-256 of its root certificate, "AB:CD:..."
    std::string radice;                  // its root certificate, DER in standard base64

    bool operator==(const Principale&) const = default;
};

struct ConfigPostazione {
    std::string nome;  // this workstation's name on the main
    Principale principale;
    std::string token;            // device token issued by the main (credential)
    std::string segreto;          // signing secret issued by the main (credential)
    std::uint64_t seq_tetto = 0;  // ceiling of the request sequence numbers already reserved
    std::string epoca;            // the main's replay epoch ("" when unknown)
    std::string macchina;         // the machine identity it paired under ("" when unknown)
    std::int64_t abbinata = 0;    // Unix second of this computer's clock at pairing (0: unknown)
    std::optional<util::Errore> rifiuto;  // the main's standing refusal of this workstation

    bool operator==(const ConfigPostazione&) const = default;
};

// `dir`/postazione.json
std::filesystem::path percorso(const std::filesystem::path& dir);

// The file's text for `c` (the format above).
std::string scrivi(const ConfigPostazione& c);
// Parses a whole file text by the reading rules; the parser's text on failure.
std::expected<ConfigPostazione, std::string> analizza(std::string_view text);

// The configuration in `dir`, or none when the file is missing, unreadable or breaks the rules.
std::optional<ConfigPostazione> leggi(const std::filesystem::path& dir);
// Replaces the file atomically: creates `dir` when missing, writes "postazione.json.tmp"
// (removing a stale one first) with mode 0600, syncs it and renames it over the file. On failure
// the previous file is untouched; the text is the path concerned, ": " and the system's text.
std::expected<void, std::string> salva(const std::filesystem::path& dir, const ConfigPostazione& c);
// Replaces `file` atomically with `text` in the same way (mode 0600, synced, renamed), creating
// its folder when missing.
std::expected<void, std::string> scrivi_file(const std::filesystem::path& file,
                                             std::string_view text);
// Removes the file; a missing file counts as removed. Failure: the path, ": " and the system's
// text.
std::expected<void, std::string> cancella(const std::filesystem::path& dir);

}  // namespace postazioni::config
