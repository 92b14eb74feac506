#pragma once
// The transport under the reader: a TCP connection whose every read and write waits at most the
// smaller of the time left to the phase's deadline and the phase's longest wait (ConScadenza),
// the server side of TLS over it through an OpenSSL BIO (FlussoTls) and the server's TLS
// configuration. Also the gzip body decoding of the workstation routes, at most two at a time
// in the whole process.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ingressi/flusso.hpp"

namespace ingressi::http {

class ConScadenza final : public Flusso {
  public:
    // Takes ownership of the connected socket.
    explicit ConScadenza(int fd) : fd_(fd) {}
    ~ConScadenza() override;
    ConScadenza(const ConScadenza&) = delete;
    ConScadenza& operator=(const ConScadenza&) = delete;

    std::expected<std::size_t, ErroreIo> leggi(std::span<std::uint8_t> buf) override;
    std::expected<void, ErroreIo> scrivi(std::span<const std::uint8_t> data) override;
    void scadenza(Istante quando, Durata massimo) override {
        scadenza_ = quando;
        massimo_ = massimo;
    }
    std::expected<bool, ErroreIo> attendi() override;
    int fd() const { return fd_; }
    // Set, on the steady clock in nanoseconds, when a read begins to wait for the peer, and back
    // to 0 when it returns (bytes, the end, or a failure).
    void segnala_attesa(std::atomic<std::int64_t>* attesa_dal) { attesa_dal_ = attesa_dal; }

  private:
    // The wait of the next operation; zero when the deadline has passed.
    std::chrono::microseconds attesa() const;
    int fd_;
    std::atomic<std::int64_t>* attesa_dal_ = nullptr;
    Istante scadenza_{};
    Durata massimo_{5000};
};

using SslCtx = std::shared_ptr<SSL_CTX>;

// The server's TLS configuration: TLS 1.2 and 1.3, no client certificate, one chain (the server
// certificate, then the authority's) and the server key from its PEM text. Failures are
// "certificato: ..." ("certificato: chiave illeggibile: ..." for the key).
std::expected<SslCtx, std::string> configura_tls(std::string_view certificato_pem,
                                                 std::string_view radice_pem,
                                                 std::string_view chiave_pem);

// The server side of one TLS connection over a ConScadenza. The handshake is carried out by the
// first read.
class FlussoTls final : public Flusso {
  public:
    static std::expected<std::unique_ptr<FlussoTls>, std::string> crea(SSL_CTX* ctx, int fd);
    ~FlussoTls() override;

    std::expected<std::size_t, ErroreIo> leggi(std::span<std::uint8_t> buf) override;
    std::expected<void, ErroreIo> scrivi(std::span<const std::uint8_t> data) override;
    void scadenza(Istante quando, Durata massimo) override { con_.scadenza(quando, massimo); }
    std::expected<bool, ErroreIo> attendi() override;
    bool stretta_fatta() const override { return fatta_; }
    void segnala_attesa(std::atomic<std::int64_t>* attesa_dal) { con_.segnala_attesa(attesa_dal); }
    // Whether TLS holds bytes already read from the socket (a waiting request).
    bool bytes_in_attesa() const { return SSL_has_pending(ssl_) == 1; }
    // Sends close-notify (a failure is ignored); without it the TLS state is dropped silently.
    void chiudi();

    // The socket's last error class, set by the BIO.
    ErroreIo ultimo_errore() const { return errore_; }

  private:
    explicit FlussoTls(int fd) : con_(fd) {}
    std::expected<void, ErroreIo> stretta();
    ErroreIo classifica(int ret);
    friend struct BioScadenza;

    ConScadenza con_;
    SSL* ssl_ = nullptr;
    bool fatta_ = false;
    ErroreIo errore_ = ErroreIo::Errore;
    bool guasto_ = false;  // the socket under the BIO failed (not the peer's end of stream)
};

// ---- Gzip bodies --------------------------------------------------------------------------------

inline constexpr std::size_t DECOMPRESSI_MASSIMI = 268'435'456;

struct RifiutoGzip {
    std::uint16_t stato;
    std::string_view codice;
    bool operator==(const RifiutoGzip&) const = default;
};

// The decoded body: (503, "busy") while two decodings run; (413, "too-large") past `tetto`
// bytes; (400, "bad-request") for anything but one valid gzip member.
std::expected<std::string, RifiutoGzip> decomprimi(std::string_view corpo,
                                                   std::size_t tetto = DECOMPRESSI_MASSIMI);
// Decodings running now in the process.
int decompressioni_in_corso();

namespace dettaglio {
// Raises the process-wide count; false at the limit. Paired with abbassa().
bool alza();
void abbassa();
}  // namespace dettaglio

}  // namespace ingressi::http
