#pragma once
// Requests and replies of the entrance server: the parsed request handed to the router, the reply
// every route returns, a refused reply with its charge mark, their builders, the fixed security
// headers and reason phrases, and the reply's wire form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingressi/ip.hpp"

namespace ingressi {

// The signing headers of a request, each trimmed.
struct Firma {
    std::string tempo;      // X-QV-Time
    std::string seq;        // X-QV-Seq
    std::string firma_hex;  // X-QV-Signature
    bool operator==(const Firma&) const = default;
};

struct Richiesta {
    std::string metodo;
    std::string percorso;                 // the target up to the first "?" (always begins with "/")
    std::string query;                    // after the first "?", empty without one
    std::string corpo;                    // the body as received (still compressed when `gzip`)
    std::optional<std::string> token;     // the Bearer token
    std::optional<Firma> firma;           // only when all three signing headers came
    std::optional<std::string> macchina;  // X-QV-Macchina, trimmed (its form is checked later)
    Ip ip;
    bool gzip = false;          // Content-Encoding gzip (workstation transport routes only)
    bool accetta_gzip = false;  // gzip reply accepted, on a workstation transport route
};

inline constexpr std::string_view TIPO_JSON = "application/json; charset=utf-8";

struct Risposta {
    std::string corpo;
    std::string_view tipo = TIPO_JSON;
    std::optional<std::string_view> allegato;  // a download name: Content-Disposition
    std::uint16_t stato = 200;
    bool gzip = false;      // sent gzip-compressed
    bool mantieni = false;  // the connection may stay open after it
};

// A refused request: the reply, and whether one refusal is charged to the peer.
struct Rifiuto {
    Risposta risposta;
    bool conta = false;
};

// What a handler returns: a reply or a refusal.
using Esito = std::expected<Risposta, Rifiuto>;

// {"error": code}, compact.
Risposta errore(std::uint16_t stato, std::string_view codice);
// The value as compact JSON (object keys in ascending byte order); a value that cannot be written
// gives an empty body with the same status.
Risposta json_resp(std::uint16_t stato, const nlohmann::json& valore);
// Status 200 with a copy of an embedded asset.
Risposta statica(std::string_view corpo, std::string_view tipo);
Risposta binaria(std::string_view png);

// The six security headers, in order, for a path.
std::vector<std::pair<std::string_view, std::string_view>> intestazioni(std::string_view percorso);
// The reason phrase of a status; empty for a status without one.
std::string_view ragione(std::uint16_t stato);

// The head of a reply as written on the wire. `lunghezza` is the body's length as sent,
// `mantieni` whether the connection stays open.
std::string testa(const Risposta& r, std::size_t lunghezza, bool mantieni,
                  std::string_view percorso);

}  // namespace ingressi
