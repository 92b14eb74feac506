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
// Validity is judged at this computer's wall clock (`Tempo`). A certificate refused for it is
// put down to that clock, OROLOGIO in place of the library's reason, when the clock cannot be
// right: not yet valid while the clock reads before the authority's start or before the moment
// this computer paired (it read later then); expired when it was valid at that moment, or when it
// is the authority itself (valid when paired, and a main replaces an expired one). Otherwise the
// main's clock may be the wrong one, and the refusal stays the library's.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace postazioni::verifica {

// A shared TLS client configuration.
using Configurazione = std::shared_ptr<SSL_CTX>;

// The verify result of a certificate refused because this computer's clock is wrong.
inline constexpr int OROLOGIO = X509_V_ERR_APPLICATION_VERIFICATION;

// The clock validity is judged at.
struct Tempo {
    // This computer's wall clock, Unix seconds; the system's when empty.
    std::function<std::int64_t()> unix;
    // When this computer paired with the main, by its clock then (0: unknown, or pairing now).
    std::int64_t abbinata = 0;
};

// One trusted authority.
class Fissata {
  public:
    // "radice illeggibile: " + the library's text when the bytes are not a certificate.
    static std::expected<Fissata, std::string> nuova(std::span<const std::uint8_t> der,
                                                     Tempo tempo = {});

    // Checks `foglia` with the other certificates sent (`altri`, the leaf may be among them).
    // X509_V_OK, or the reason of the refusal (OROLOGIO as said above).
    int controlla(X509* foglia, STACK_OF(X509) * altri) const;

  private:
    std::shared_ptr<X509> radice_;
    Tempo tempo_;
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
std::expected<Configurazione, std::string> configurazione_tls(std::span<const std::uint8_t> der,
                                                              Tempo tempo = {});
// Abbinamento with the fingerprint of the pairing code.
std::expected<Configurazione, std::string> configurazione_abbinamento(std::string_view impronta,
                                                                      Tempo tempo = {});

// The DER of a certificate.
std::string der_di(X509* cert);

}  // namespace postazioni::verifica
