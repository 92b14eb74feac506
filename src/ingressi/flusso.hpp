#pragma once
// The byte stream under the request reader and the reply writer, with its deadlines. Three
// implementations: ConScadenza (a TCP socket whose every wait is bounded by the phase's deadline),
// FlussoTls (the server side of TLS over a ConScadenza, through an OpenSSL BIO) and FlussoMemoria
// (scripted reads in memory, so the reader is tested and fuzzed without sockets).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ingressi::http {

using Istante = std::chrono::steady_clock::time_point;
using Durata = std::chrono::milliseconds;

// Every deadline of a connection and of the accept loop, in one record; tests shorten them.
struct Tempi {
    Durata primo{10'000};       // handshake and the first request's head (and tablet body)
    Durata massimo{5'000};      // longest single read or write
    Durata attesa{30'000};      // idle wait for the next request on a kept connection
    Durata trasporto{120'000};  // body and reply on the workstation transport routes
    Durata scrittura{5'000};    // reply everywhere else and refusals
    Durata pausa{50};           // accept loop pause when nothing is waiting
    // How long the peer may leave the server waiting for its next byte, before its first request
    // head has come, and still count as progressing: longer, and the connection is a stall that a
    // full table may shut down (charged while its TLS handshake is not done; Posti::prendi).
    // Time the server spends on the connection itself never counts. Two TCP retransmissions of a
    // lost segment fit in it.
    Durata silenzio{2'000};
    // How long a connection from an address that holds all its slots waits, unserved, for one of
    // them to come back before it is closed.
    Durata coda{2'000};
};

enum class ErroreIo {
    Scaduto,  // the deadline passed, or one wait ended without progress ("tempo scaduto")
    Errore,   // any other failure of the socket or of TLS
};

inline constexpr std::string_view TEMPO_SCADUTO = "tempo scaduto";

class Flusso {
  public:
    virtual ~Flusso() = default;
    // At most buf.size() bytes; 0 when the peer ended the stream.
    virtual std::expected<std::size_t, ErroreIo> leggi(std::span<std::uint8_t> buf) = 0;
    // All of `data`.
    virtual std::expected<void, ErroreIo> scrivi(std::span<const std::uint8_t> data) = 0;
    virtual std::expected<void, ErroreIo> svuota() { return {}; }
    // The deadline of the current phase and the longest single wait.
    virtual void scadenza(Istante quando, Durata massimo) = 0;
    // Waits for the next bytes: true when some arrived, false when the peer ended the stream.
    virtual std::expected<bool, ErroreIo> attendi() = 0;
    // Whether the TLS handshake completed (always true below TLS).
    virtual bool stretta_fatta() const { return true; }
};

// Scripted reads: each piece is handed out by as many reads as it takes (never two pieces in one
// read); after the last piece the stream ends or times out. Writes are collected.
class FlussoMemoria final : public Flusso {
  public:
    enum class Fine { Chiusura, Scadenza, Errore };
    explicit FlussoMemoria(std::vector<std::string> pezzi, Fine fine = Fine::Chiusura)
        : pezzi_(std::move(pezzi)), fine_(fine) {}

    std::expected<std::size_t, ErroreIo> leggi(std::span<std::uint8_t> buf) override;
    std::expected<void, ErroreIo> scrivi(std::span<const std::uint8_t> data) override {
        scritto_.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    }
    void scadenza(Istante quando, Durata massimo) override {
        scadenza_ = quando;
        massimo_ = massimo;
    }
    std::expected<bool, ErroreIo> attendi() override;

    const std::string& scritto() const { return scritto_; }
    Istante ultima_scadenza() const { return scadenza_; }
    // Bytes handed out so far.
    std::size_t letti() const { return letti_; }

  private:
    std::vector<std::string> pezzi_;
    Fine fine_;
    std::size_t pezzo_ = 0, pos_ = 0, letti_ = 0;
    std::string scritto_;
    Istante scadenza_{};
    Durata massimo_{};
};

}  // namespace ingressi::http
