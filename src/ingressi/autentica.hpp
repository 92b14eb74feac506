#pragma once
// Signed device requests on the server side. Every signed route (tablet check-ins, workstation
// calls) runs `autentica` before it reads its body: the header form first (no database), then
// the live device of the route's kind by its token, the signature in constant time, and the
// sequence number, accepted only when greater than the last one (one conditional UPDATE, so a
// number is spent once whatever the number of connection threads).
//
// Tokens, secrets and signatures never reach a reply, a log or an error text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ingressi/contesto.hpp"
#include "ingressi/risposta.hpp"

namespace ingressi::server {

inline constexpr std::size_t TOKEN_MASSIMO = 128;

// The signing headers read and checked for form.
struct Intestazioni {
    std::string token;
    std::int64_t seq = 0;
    std::chrono::local_seconds tempo;  // the device's "X-QV-Time"
};

// Steps without the database: a token of 1 to 128 bytes, all three signing headers, "X-QV-Seq" of
// 1 to 19 digits without a leading zero within the signed 64-bit range, "X-QV-Time" exactly
// YYYY-MM-DDTHH:MM:SS and a real date and time. Any failure: 401 "unauthorized", charged.
std::expected<Intestazioni, Rifiuto> leggi_intestazioni(const Richiesta& r);

// "YYYY-MM-DDTHH:MM:SS" as a local time; none for any other text.
std::optional<std::chrono::local_seconds> tempo_locale(std::string_view testo);

struct Autenticato {
    std::int64_t id = 0;
    std::int64_t scarto = 0;  // `locale` minus the device's time, in seconds
    // The server's local time that `scarto` was measured against: one reading of the clock, which
    // a route that needs the server's time beside the skew takes from here, so that a step of the
    // clock while the request waited (for the database, say) cannot come between the two.
    std::chrono::local_seconds locale{};
};

// The whole check for a route of `tipo` ("tablet" or "postazione"); `now` is the router's Unix
// second. Refusals: 401 "unauthorized" (charged, but neither a spent sequence number nor, on the
// workstation routes, a token that is no tablet's, `crm::stations::di_tablet`, is charged),
// 503 "unavailable" and 500 "internal" (uncharged). A bad key, a wrong signature and a spent
// sequence number each add one to the device's `rejected_count`.
//
// The device is read on a connection that only reads. While a restore replaces the data (the
// writing connection refused to everyone) the sequence number is checked against the row as it
// was and spent in the context (`Contesto::spendi_seq`), so a request is still told apart from a
// replay; the last contact and the skew are then not recorded.
std::expected<Autenticato, Rifiuto> autentica(const Richiesta& r, Contesto& c, std::int64_t now,
                                              std::string_view tipo);

// The steps of `autentica` that need no body: the header form and the live device of `tipo`.
// None when they pass; otherwise the same refusal `autentica` would give.
std::optional<Rifiuto> autentica_testa(const Richiesta& r, Contesto& c, std::string_view tipo);

// A request id of a forwarded call: 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool id_ben_fatto(std::string_view testo);

// Counts one refusal against a device; a failure is ignored.
void conta_rifiuto(Contesto& c, std::int64_t dispositivo);

}  // namespace ingressi::server
