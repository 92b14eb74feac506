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

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace postazioni::verifica {

// A shared TLS client configuration.
using Configurazione = std::shared_ptr<SSL_CTX>;

// One trusted authority.
class Fissata {
  public:
    // "radice illeggibile: " + the library's text when the bytes are not a certificate.
    static std::expected<Fissata, std::string> nuova(std::span<const std::uint8_t> der);

    // Checks `foglia` with the other certificates sent (`altri`, the leaf may be among them).
    // X509_V_OK, or the reason of the refusal.
    int controlla(X509* foglia, STACK_OF(X509) * altri) const;

  private:
    std::shared_ptr<X509> radice_;
};

// The server check of a configuration.
class Verificatore {
  public:
    virtual ~Verificatore() = default;
    virtual int controlla(X509* foglia, STACK_OF(X509) * altri) const = 0;
    virtual std::string debug() const = 0;
};

// A configuration with `v` in place of any trust store. The library's text when it refuses the
// protocol versions.
std::expected<Configurazione, std::string> configurazione(std::shared_ptr<const Verificatore> v);
// Fissata over the authority's DER.
std::expected<Configurazione, std::string> configurazione_tls(std::span<const std::uint8_t> der);
// Abbinamento with the fingerprint of the pairing code.
std::expected<Configurazione, std::string> configurazione_abbinamento(std::string_view impronta);

// The DER of a certificate.
std::string der_di(X509* cert);

}  // namespace postazioni::verifica
