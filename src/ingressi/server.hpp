#pragma once
// Starting the entrance server for the application: the data directory, the listening
// addresses, the certificates, the context, then the listeners. The application hands in what
// lies above this library: its store access, its event sink and the route handlers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ingressi/contesto.hpp"
#include "ingressi/http.hpp"
#include "ingressi/indirizzi.hpp"

namespace ingressi::server {

struct Avvio {
    // The data directory, or the text of why it cannot be determined.
    std::expected<std::filesystem::path, std::string> cartella;
    std::uint16_t porta = 0;
    bool postazioni = false;  // the workstations switch
    Ambiente ambiente = Ambiente::sistema();
    std::unique_ptr<Archivio> archivio;
    Sink avviso;
    std::string nome;  // this computer's name
    Gestori gestori;
    std::shared_ptr<const guardie::Orologio> orologio =
        std::make_shared<guardie::OrologioDiSistema>();
    http::Tempi tempi;
    // Set only by tests: listen exactly here instead of the machine's local-network addresses.
    std::optional<std::vector<Ip>> ascolto;
};

// The running server, or the first failure: the directory's text; "nessun indirizzo di rete
// locale" (no certificate file touched); "certificato: ..."; then avvia_su's texts.
std::expected<std::unique_ptr<http::Gestore>, std::string> avvia(Avvio a);

}  // namespace ingressi::server
