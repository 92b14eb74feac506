#pragma once
// The replay record of forwarded writes: for every writing call a secondary workstation forwarded
// and that succeeded, the reply the main gave, keyed by the workstation's device id and the
// request id it chose. A repeat of the same pair is answered from here instead of writing twice.
// Records are purged 86400 s after they were written, by the writes that follow.
//
// The three operations run on the caller's connection, inside the transaction of the forwarded
// write, and open none of their own. A database failure keeps the store's code.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::stations {

using store::sql::Connection;

inline constexpr std::int64_t DURATA = 86'400;

// The stored reply of (device, request id), read back as JSON; none when no record matches. A
// stored text that is not JSON: "db/corrupt" "risposta registrata illeggibile: " and the reader's
// text.
Result<std::optional<nlohmann::json>> eseguita(const Connection& conn, std::int64_t dispositivo,
                                               std::string_view richiesta);

// Records the reply as compact JSON at `at` (Unix seconds). A second record of the same pair
// fails on the primary key.
Result<void> ricorda(const Connection& conn, std::int64_t dispositivo, std::string_view richiesta,
                     const nlohmann::json& risposta, std::int64_t at);

// Deletes every record written strictly before `limite`.
Result<void> pulisci(const Connection& conn, std::int64_t limite);

// Whether `token` is the token of a workstation this main withdrew itself: revoked (by the user
// or by a new pairing of the same computer) or left without its signing secret by a restore.
Result<bool> ritirata(const Connection& conn, std::string_view token);

}  // namespace crm::stations
