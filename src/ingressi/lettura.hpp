#pragma once
// Reading one request from a stream: the head (at most 8192 bytes before its blank line and 32
// header lines), the request line, the headers the server cares about, the body within its
// route's cap. A refusal is a status (400, 408, 413, 415, 431, 501, 505), or 0 for a silent close.
// Also the Accept-Encoding rule (gzip_fra) and the test of the two workstation transport routes.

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
inline constexpr std::size_t DRENAGGIO_MASSIMO = 131'072;

// True exactly for "/api/postazione/ping" and "/api/postazione/chiamata".
bool trasporto_postazione(std::string_view percorso);
// Whether one Accept-Encoding value admits gzip.
bool gzip_fra(std::string_view valore);

struct Letta {
    Richiesta richiesta;
    bool chiudi = false;  // HTTP/1.0, or "close" in Connection
};

// Reads one request that began at `inizio` (the caller has set the stream's first deadline).
// On the transport routes the body's deadline becomes `inizio` + tempi.trasporto. For 413 and
// 415 the unread body is drained first.
std::expected<Letta, std::uint16_t> leggi_richiesta(Flusso& f, const Tempi& tempi, Istante inizio,
                                                    const Ip& ip);

}  // namespace ingressi::http
