/*
 * Builds replies and the head that precedes them on the wire. Error replies pass through
 * `json_resp` and images through `statica`, so the status, type and body are set in one place for
 * each kind. `testa` then joins the status line, the headers that depend on the reply and the
 * fixed ones chosen by path, and closes the head with the blank line; the body is left to the
 * caller.
 */
#include "ingressi/risposta.hpp"

#include <fmt/format.h>

namespace ingressi {

namespace {
constexpr std::string_view CSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "media-src 'self' blob:; connect-src 'self'; worker-src 'self'; manifest-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Pins the exact length of the joined pieces, so an edit that drops a space or a directive does
// not compile until this number is changed too.
static_assert(CSP.size() == 247);
}  // namespace

Risposta errore(std::uint16_t stato, std::string_view codice) {
    return json_resp(stato, nlohmann::json{{"error", std::string(codice)}});
}

Risposta json_resp(std::uint16_t stato, const nlohmann::json& valore) {
    Risposta r;
    r.stato = stato;
    try {
        // `dump` throws on text that is not valid UTF-8; the status set above survives, with an
        // empty body.
        r.corpo = valore.dump();
    } catch (...) {
        r.corpo.clear();
    }
    return r;
}

Risposta statica(std::string_view corpo, std::string_view tipo) {
    Risposta r;
    r.corpo = std::string(corpo);
    // The body is copied but the type stays a view, so its text must outlive the reply.
    r.tipo = tipo;
    return r;
}

Risposta binaria(std::string_view png) {
    return statica(png, "image/png");
}

std::vector<std::pair<std::string_view, std::string_view>> intestazioni(std::string_view percorso) {
    // The final slash matters: "/api/pair" gets "no-store", while "/api" counts as a page and gets
    // "no-cache".
    const bool api = percorso.size() >= 5 && percorso.starts_with("/api/");
    return {{"Content-Security-Policy", CSP},
            {"X-Frame-Options", "DENY"},
            {"Referrer-Policy", "no-referrer"},
            {"X-Content-Type-Options", "nosniff"},
            {"Cross-Origin-Opener-Policy", "same-origin"},
            {"Cache-Control", api ? "no-store" : "no-cache"}};
}

std::string_view ragione(std::uint16_t stato) {
    switch (stato) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "";
    }
}

std::string testa(const Risposta& r, std::size_t lunghezza, bool mantieni,
                  std::string_view percorso) {
    std::string h = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
        "Connection: {}\r\n",
        r.stato, ragione(r.stato), r.tipo, lunghezza, mantieni ? "keep-alive" : "close");
    // Only announces the coding: the body must already be compressed, and `lunghezza` measured
    // after that.
    if (r.gzip) h += "Content-Encoding: gzip\r\n";
    if (r.allegato)
        h += fmt::format("Content-Disposition: attachment; filename=\"{}\"\r\n", *r.allegato);
    for (const auto& [nome, valore] : intestazioni(percorso))
        h += fmt::format("{}: {}\r\n", nome, valore);
    h += "\r\n";
    return h;
}

}  // namespace ingressi
