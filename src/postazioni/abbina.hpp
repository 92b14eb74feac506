#pragma once
// Pairing this computer as a secondary of the main named by a pairing code: the name is checked
// and this machine's identifier read before anything is dialled; the connection trusts only a
// server whose chain holds the code's authority (found again in the chain before a byte is
// sent, so the one-time code never reaches another server); one unsigned POST
// /api/postazione/abbina; the answer's credentials become the configuration to save.
//
// The request head is the one of every workstation request (lines 1-6) plus
// "X-QV-Macchina: <64 lower-case hex>", the HMAC-SHA256 of the machine id under the key
// "qv-bravon-postazione", so the main can tell this machine from another of the same name.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "postazioni/codice.hpp"
#include "postazioni/config.hpp"
#include "postazioni/scambio.hpp"
#include "util/errore.hpp"

namespace postazioni::cliente {

inline constexpr std::string_view INTESTAZIONE_MACCHINA = "X-QV-Macchina";
inline constexpr std::string_view CHIAVE_MACCHINA = "qv-bravon-postazione";

struct OpzioniAbbina {
    Tempi tempi;
    // The longest the whole pairing may take, connecting included.
    std::chrono::milliseconds scadenza{35000};
    // This machine's identifier, or the platform error's text; platform::machine_id_hash under
    // CHIAVE_MACCHINA when empty.
    std::function<std::expected<std::string, std::string>()> macchina;
    // This computer's wall clock, Unix seconds (the system's when empty): the certificates are
    // judged at it, and the configuration keeps when it paired.
    std::function<std::int64_t()> unix;
};

// The configuration to save (with the main's replay epoch when its reply carries one, the machine
// identity it was paired under and when), or the error: "crm/invalid-input" for the name, "db/io"
// for an unreadable machine id, the connection's, the main's or the reply's "postazione/..."
// codes. A main whose chain is refused only for its dates refuses the pairing with
// "postazione/orologio" (the dates of the two computers disagree), before anything is sent.
std::expected<config::ConfigPostazione, util::Errore> abbina(
    const codice::CodiceCollegamento& codice, std::string_view nome,
    const OpzioniAbbina& opzioni = {});

}  // namespace postazioni::cliente
