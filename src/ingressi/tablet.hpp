#pragma once
// The entrance tablet's three routes: pairing by a one-time code ("/api/pair"), one live
// check-in ("/api/visit") and a batch of check-ins queued offline ("/api/visits/batch"). Each
// reads the tablet switch first (503 "disabled" before anything else, so a signed request spends
// no sequence number), then the signed ones authenticate before reading their body.
//
// Bodies are read strictly: one JSON object, no unknown or repeated member, the right types;
// null counts as absent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingressi/contesto.hpp"
#include "ingressi/risposta.hpp"

namespace ingressi::server {

inline constexpr std::size_t VOCI_MASSIME = 500;
inline constexpr std::int64_t ANTICIPO_MASSIMO = 300;     // a passage may lie this far ahead
inline constexpr std::int64_t RITARDO_MASSIMO = 604'800;  // and this far behind

struct CorpoAbbina {
    std::string codice;
    std::string nome;
};
struct CorpoVisita {
    std::optional<std::string> pin;
    std::optional<std::string> code;
};
struct Voce {
    std::string id;
    std::optional<std::string> pin;
    std::optional<std::string> code;
    std::string device_at;
};
struct CorpoLotto {
    std::string device_now;
    std::vector<Voce> items;
};

// The body readers; the failure is a short text for tests, never shown to the tablet.
std::expected<CorpoAbbina, std::string> leggi_abbina(std::string_view corpo);
std::expected<CorpoVisita, std::string> leggi_visita(std::string_view corpo);
std::expected<CorpoLotto, std::string> leggi_lotto(std::string_view corpo);

Esito abbina(const Richiesta& r, Contesto& c, std::int64_t now);
Esito visita(const Richiesta& r, Contesto& c, std::int64_t now);
Esito lotto(const Richiesta& r, Contesto& c, std::int64_t now);

// The three handlers in their seats; the others stay as they are.
void gestori_tablet(Gestori& g);

// A local time written YYYY-MM-DDTHH:MM:SS.
std::string testo_locale(std::chrono::local_seconds t);

}  // namespace ingressi::server
