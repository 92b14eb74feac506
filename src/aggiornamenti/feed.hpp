#pragma once
// The update feed: where it is published and what its document says.
//
// The feed of major version M lives at "{base}/M/latest.json" and reads
//   {"versione": "1.0.4", "note": text (optional), "data": RFC 3339 date-time (optional),
//    "pacchetti": {"linux-x86_64": {"url": "...", "firma": base64 of the .minisig file}}}
// Only a version greater than the running one is an update.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "assets/shell_config.hpp"
#include "util/errore.hpp"

namespace aggiornamenti {

// A placeholder under which the publisher's feed of every major version will live.
inline constexpr std::string_view BASE_PREDEFINITA = "https://aggiornamenti.quorvi.invalid/bravon";

// QV_AGGIORNAMENTI_BASE when set to valid text that is not only white space (used as set),
// otherwise the built-in base.
std::string base();
// The base without its trailing "/", then "/{major}/latest.json".
std::string endpoint(std::string_view base, std::uint32_t major);
// The number before the first "." of a version text (an optional leading "+"); 0 when it does
// not read.
std::uint32_t versione_principale(std::string_view version = assets::version_text);

// "linux-" and the architecture this program was built for.
std::string_view piattaforma();

// An address the updater may talk to: https, or http to a loopback host (127.0.0.0/8, [::1],
// "localhost"). The reason it is refused otherwise (the URL parser's text or ours).
std::expected<void, std::string> indirizzo_ammesso(std::string_view url);

// The pending update: everything the install needs.
struct Aggiornamento {
    std::string versione;
    std::string attuale;
    std::optional<std::string> note;
    std::optional<std::string> data;  // YYYY-MM-DD as written in the feed's own offset
    std::string url;
    std::string firma;        // base64 of the .minisig file, decoded at install time
    std::string piattaforma;  // the platform whose package the feed offered
};

// Reads a feed document for the running version `attuale` on `platform`: an update when the feed
// offers a greater version for that platform, nullopt when not; "aggiornamento/rete" when the
// document does not read.
std::expected<std::optional<Aggiornamento>, util::Errore> leggi_feed(
    std::string_view testo, std::string_view attuale = assets::version_text,
    std::string_view platform = piattaforma());

// The calendar date of an RFC 3339 date-time with offset ("2026-12-01T23:30:00-05:00" gives
// "2026-12-01"); nullopt when it is not one.
std::optional<std::string> data_rfc3339(std::string_view s);

}  // namespace aggiornamenti
