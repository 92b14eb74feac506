#pragma once
// The router of the entrance server: one parsed request in, one reply out. The route kind
// (workstation routes under "/api/postazione/", tablet routes elsewhere) sets the admitted
// peers, the rate guard and the body cap; then the rate, the size, a query on an /api/ path,
// and the dispatch by exact method and path. Only a handler's refusal marked `conta` is charged.

#include <cstdint>
#include <expected>

#include "crm/error.hpp"
#include "crm/settings.hpp"
#include "ingressi/contesto.hpp"
#include "ingressi/risposta.hpp"

namespace ingressi::server {

Risposta rispondi(Richiesta richiesta, Contesto& contesto);

// 500 {"error":"internal"}, uncharged; the error is dropped unlogged.
Rifiuto interno(const crm::CrmError& e);

// The check-in settings for a tablet request: 503 "unavailable" (store unreachable), 500
// "internal" (the read failed), 503 "disabled" (tablet switch off), in that order, none charged.
std::expected<crm::settings::CrmSettings, Rifiuto> impostazioni(Contesto& contesto);

}  // namespace ingressi::server
