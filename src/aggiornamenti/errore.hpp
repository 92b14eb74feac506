#pragma once
// The update errors: a code of the updater ("aggiornamento/...") and the failure's text, in the
// one command error of the IPC layer.

#include <string>
#include <string_view>

#include "util/errore.hpp"

namespace aggiornamenti {

inline constexpr std::string_view INDIRIZZO = "aggiornamento/indirizzo";
inline constexpr std::string_view CONFIGURAZIONE = "aggiornamento/configurazione";
inline constexpr std::string_view RETE = "aggiornamento/rete";
inline constexpr std::string_view NESSUNO = "aggiornamento/nessuno";
inline constexpr std::string_view INSTALLAZIONE = "aggiornamento/installazione";
// The signature's trusted comment names another version, platform or file than the feed offers.
inline constexpr std::string_view FIRMA = "aggiornamento/firma";

inline util::Errore errore(std::string_view code, std::string_view failure) {
    return util::Errore{std::string(code), std::string(failure)};
}

}  // namespace aggiornamenti
