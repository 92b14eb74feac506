#pragma once
// The replay record of forwarded writes: for every writing call a secondary workstation forwarded
// and that succeeded, the reply the main gave, keyed by the workstation's device id and the
// request id it chose. A repeat of the same request id from the same computer (the device that
// sent it, or another pairing of the same machine identity `mch`: one paired again after a revoke
// or a new root) is answered from here instead of writing twice.
//
// Records age on the main's replay clock: the boot clock (util/avvio.hpp) anchored once per start
// of the computer, so a step of the wall clock neither shortens nor stretches their DURATA. At a
// new start the clock goes on from the newest record by the seconds the start has run, never by
// what the wall clock says: a wall clock set forward while the computer was off (or kept in local
// time by the hardware) does not age the records, and the time the computer was off does not
// count, so a record only ever lasts longer than DURATA. Without records the anchor is the wall
// clock of that moment. `at` holds that clock's seconds (the wall clock's Unix seconds as of the
// anchor). A record is purged once it is more than DURATA old, by the writes that follow.
//
// The generation: one row of the same table, under the request id "" (which no request carries:
// request ids are 1 to 64 characters), holds the record's epoch (32 lower-case hex, drawn when
// the row is made) and the anchor of the replay clock ({"avvio", "epoca", "scarto"}), attached to
// the device whose pairing or write made it. Whatever empties the table (a CRM import, a restore)
// takes it along, so the next pairing hands out a new epoch: a secondary that finds another epoch
// than the one its uncertain write was sent under knows the main's record of it may be gone. The
// generation lives outside the gym schema's version: the table's columns are those of schema 6.
//
// The operations run on the caller's connection, inside the transaction of the forwarded write or
// the pairing, and open none of their own. A database failure keeps the store's code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crm/error.hpp"
#include "store/sqlite.hpp"
#include "util/avvio.hpp"

namespace crm::stations {

using store::sql::Connection;

inline constexpr std::int64_t DURATA = 86'400;  // seconds of the replay clock

// The stored reply of request `richiesta` from device `dispositivo` or from another pairing of the
// same computer, read back as JSON; none when no record matches. A stored text that is not JSON:
// "db/corrupt" "risposta registrata illeggibile: " and the reader's text.
Result<std::optional<nlohmann::json>> eseguita(const Connection& conn, std::int64_t dispositivo,
                                               std::string_view richiesta);

// Records the reply as compact JSON at `at` (seconds of the replay clock). A second record of the
// same pair fails on the primary key.
Result<void> ricorda(const Connection& conn, std::int64_t dispositivo, std::string_view richiesta,
                     const nlohmann::json& risposta, std::int64_t at);

// Deletes every record written strictly before `limite` (never the generation).
Result<void> pulisci(const Connection& conn, std::int64_t limite);

struct Generazione {
    std::string epoca;        // 32 lower-case hex
    std::string avvio;        // the start of the computer the anchor belongs to
    std::int64_t scarto = 0;  // replay seconds minus boot seconds during that start

    bool operator==(const Generazione&) const = default;
};

// The record's generation: made, attached to `dispositivo`, when the table holds none (or an
// unreadable one); anchored again when `ora` is another start of the computer: `scarto` is the
// newest record's `at` (the replay clock goes on from it by the boot seconds of `ora`), or, when
// no record is kept or the start is unknown, `adesso` minus the boot seconds. `adesso` is the
// wall clock's Unix seconds. "crm/internal" when the random source fails.
Result<Generazione> generazione(const Connection& conn, std::int64_t dispositivo,
                                const util::Avvio& ora, std::int64_t adesso);

// The replay clock's second at `ora` (a start of the computer `g` is anchored to).
inline std::int64_t istante(const Generazione& g, const util::Avvio& ora) {
    return ora.secondi + g.scarto;
}

// Whether `token` is the token of a device other than a workstation (a tablet's). A workstation
// route charges a refused token only then: one that names no device, or a workstation this main
// withdrew itself (revoked, paired again, left without its secret or dropped by a restore or an
// import), belongs to a workstation that keeps calling until its user pairs it again.
Result<bool> di_tablet(const Connection& conn, std::string_view token);

}  // namespace crm::stations
