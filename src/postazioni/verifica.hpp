#pragma once
// The TLS client configurations of the workstation client. The main serves HTTPS with
// certificates of its own authority, which no system trusts: the system trust store is never
// used. Two server checks replace it:
//
// - `Fissata` (every call after pairing): the chain must lead to the one stored authority. The
//   server certificate is checked against the first IP address (4 or 16 bytes) it names in its
//   subject alternative names, not against the address dialled; then the standard verification
//   (path to the anchor, signatures, validity now, server-authentication purpose).
// - `Abbinamento` (pairing): among the certificates the server sends after its own, the first
//   whose fingerprint (util::impronta_der) equals the pairing code's, byte for byte, becomes the
//   one anchor of a `Fissata` check. A server that sends its own certificate alone is refused as
//   an unknown issuer.
//
// Both: TLS 1.2 and 1.3, no client certificate. The handshake fails with the reason kept in the
// session's verify result, which tells a certificate refusal from any other failure.
//
// Validity is judged at this computer's wall clock (`Tempo`). A chain refused only for its dates
// (not yet valid, or expired), the path to the anchor, the signatures, the address and the purpose
// being right, is put down to the clocks: OROLOGIO in place of the library's reason, with the
// dates the chain is valid between (`Validita`), whichever computer's clock is the wrong one (this
// one's, or the main's when it made its certificate). Anything else keeps the library's reason.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace postazioni::verifica {

// A shared TLS client configuration.
using Configurazione = std::shared_ptr<SSL_CTX>;

// The verify result of a chain refused only for its dates.
inline constexpr int OROLOGIO = X509_V_ERR_APPLICATION_VERIFICATION;

// The clock validity is judged at.
struct Tempo {
    // This computer's wall clock, Unix seconds; the system's when empty.
    std::function<std::int64_t()> unix;
};

// When a chain is valid: from the latest start to the earliest end of its certificates, Unix
// seconds.
struct Validita {
    std::int64_t dal = 0;
    std::int64_t al = 0;
    bool operator==(const Validita&) const = default;
};

// One trusted authority.
class Fissata {
  public:
    // "radice illeggibile: " + the library's text when the bytes are not a certificate.
    static std::expected<Fissata, std::string> nuova(std::span<const std::uint8_t> der,
                                                     Tempo tempo = {});

    // Checks `foglia` with the other certificates sent (`altri`, the leaf may be among them).
    // X509_V_OK, or the reason of the refusal; OROLOGIO as said above, with the chain's dates in
    // `validita` when given.
    int controlla(X509* foglia, STACK_OF(X509) * altri, Validita* validita = nullptr) const;

  private:
    std::shared_ptr<X509> radice_;
    Tempo tempo_;
};

// The server check of a configuration.
class Verificatore {
  public:
    virtual ~Verificatore() = default;
    virtual int controlla(X509* foglia, STACK_OF(X509) * altri, Validita* validita) const = 0;
    virtual std::string debug() const = 0;
};

// A configuration with `v` in place of any trust store. The library's text when it refuses the
// protocol versions.
std::expected<Configurazione, std::string> configurazione(std::shared_ptr<const Verificatore> v);
// Fissata over the authority's DER.
std::expected<Configurazione, std::string> configurazione_tls(std::span<const std::uint8_t> der,
                                                              Tempo tempo = {});
// Abbinamento with the fingerprint of the pairing code.
std::expected<Configurazione, std::string> configurazione_abbinamento(std::string_view impronta,
                                                                      Tempo tempo = {});

// After a handshake whose chain was refused with OROLOGIO: the dates the chain is valid between.
std::optional<Validita> validita_rifiutata(SSL* ssl);

// The DER of a certificate.
std::string der_di(X509* cert);

}  // namespace postazioni::verifica
