/*
 * Brings the server up step by step, stopping at the first failure and returning its text. The
 * addresses are settled before the certificates are loaded or created, and the context is
 * completed before the listeners start.
 */
#include "ingressi/server.hpp"

#include "ingressi/certificato.hpp"

namespace ingressi::server {

std::expected<std::unique_ptr<http::Gestore>, std::string> avvia(Avvio a) {
    if (!a.cartella) return std::unexpected(a.cartella.error());
    const auto indirizzi = a.ascolto ? *a.ascolto : indirizzi_ascolto(a.postazioni, a.ambiente);
    if (indirizzi.empty()) return std::unexpected(std::string("nessun indirizzo di rete locale"));
    auto cert = certificato::carica_o_crea(*a.cartella, certificato::ip_correnti(a.ambiente),
                                           a.orologio->unix());
    if (!cert) return std::unexpected("certificato: " + cert.error());
    auto der = cert->radice_der();
    if (!der) return std::unexpected("certificato: " + der.error());
    auto ctx = std::make_shared<Contesto>(std::move(a.archivio), a.orologio, std::move(*der),
                                          std::move(a.avviso));
    // Must be set before `avvia_su`: once the listeners run, a request may already look up its
    // handler in this context.
    ctx->nome = std::move(a.nome);
    ctx->gestori = std::move(a.gestori);
    return http::avvia_su(std::move(ctx), indirizzi, a.porta, *cert, a.tempi);
}

}  // namespace ingressi::server
