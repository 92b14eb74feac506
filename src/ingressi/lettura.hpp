#pragma once
// Reading one request from a stream in two steps: the head (at most 8192 bytes before its blank
// line and 32 header lines), the request line, the headers the server cares about and the body's
// declared length and coding; then, once the router has let the head through, the body within its
// route's cap. A refusal is a status (400, 408, 413, 415, 431, 501, 505), or 0 for a silent close.
// A refused body is never read here: the connection loop answers, then reads it away on the
// socket while it closes (its lingering close). Also the Accept-Encoding rule (gzip_fra) and the
// test of the two workstation transport routes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "ingressi/flusso.hpp"
#include "ingressi/risposta.hpp"

namespace ingressi::http {

inline constexpr std::size_t TESTA_MASSIMA = 8192;
inline constexpr std::size_t RIGHE_MASSIME = 32;
inline constexpr std::size_t DESTINAZIONE_MASSIMA = 2048;
inline constexpr std::size_t CORPO_TABLET = 65'536;
inline constexpr std::size_t CORPO_TRASPORTO = 33'554'432;

// True exactly for "/api/postazione/ping" and "/api/postazione/chiamata".
bool trasporto_postazione(std::string_view percorso);
// Whether one Accept-Encoding value admits gzip.
bool gzip_fra(std::string_view valore);

struct Letta {
    Richiesta richiesta;
    bool chiudi = false;         // HTTP/1.0, or "close" in Connection
    std::size_t dichiarata = 0;  // the body's declared length (Content-Length, else 0)
    std::string avanzo;          // the body's bytes that came with the head
    // Whether bytes of the body are still on the stream.
    bool corpo_in_sospeso() const { return richiesta.corpo.size() + avanzo.size() < dichiarata; }
};

// Reads the head of one request that began at `inizio` (the caller has set the stream's first
// deadline), without its body: a declared length over the route's cap is 413, a coding other than
// gzip on a transport route 415, more bytes after the head than the declared length 400.
std::expected<Letta, std::uint16_t> leggi_testa(Flusso& f, const Tempi& tempi, Istante inizio,
                                                const Ip& ip);
// Reads the body of a head from `leggi_testa` into `richiesta.corpo`, whose memory is the declared
// length and no more. On the transport routes the deadline becomes `inizio` + tempi.trasporto.
std::expected<void, std::uint16_t> leggi_corpo(Flusso& f, Letta& letta, const Tempi& tempi,
                                               Istante inizio);
// Both steps.
std::expected<Letta, std::uint16_t> leggi_richiesta(Flusso& f, const Tempi& tempi, Istante inizio,
                                                    const Ip& ip);

}  // namespace ingressi::http
