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

// `rispondi` in two steps, so that a body is read only for a request whose head passed. First
// every check that needs only the head, in `rispondi`'s order (peer, rate, size, query, static
// pages, route, method, handler present, the route's head check): a reply when the request is
// answered there, else the instant the handler is to be given.
std::expected<std::int64_t, Risposta> rispondi_testa(const Richiesta& richiesta,
                                                     Contesto& contesto);
// Then the handler, with the body read.
Risposta rispondi_corpo(Richiesta richiesta, Contesto& contesto, std::int64_t now);

// 500 {"error":"internal"}, uncharged; the error is dropped unlogged.
Rifiuto interno(const crm::CrmError& e);

// The check-in settings for a tablet request: 503 "unavailable" (store unreachable), 500
// "internal" (the read failed), 503 "disabled" (tablet switch off), in that order, none charged.
std::expected<crm::settings::CrmSettings, Rifiuto> impostazioni(Contesto& contesto);

}  // namespace ingressi::server
