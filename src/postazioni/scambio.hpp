#pragma once
// The transport of the workstation client: the TLS connection to the main (`collega`), one
// HTTP/1.1 request and its reply over a byte stream (`scambia`, `riga`), and the meaning of a
// reply for the caller (`classifica`, `Fallimento`). The reply reader works on `Flusso`, so it is
// tested and fuzzed without sockets.
//
// Reply rules: a head of at most 16384 bytes (status line, header lines, blank line) in UTF-8;
// "HTTP/1.x" and a status 0-65535; Content-Length required (at most 256 MiB, a later one wins);
// Content-Encoding only gzip (any case), decompressed within 256 MiB; no Transfer-Encoding;
// "HTTP/1.0" or "Connection: close" end the connection after the reply.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/shell_config.hpp"
#include "crm/schema.hpp"
#include "postazioni/verifica.hpp"
#include "store/store.hpp"
#include "util/errore.hpp"

namespace postazioni::cliente {

// What every workstation request says of this program: its version and its schema pair.
inline constexpr std::string_view VERSIONE = assets::version_text;
inline constexpr std::int64_t SCHEMA_STORE = store::STORE_SCHEMA_VERSION;
inline constexpr std::int64_t SCHEMA_CRM = crm::schema::CURRENT_VERSION;

using CmdError = util::Errore;
using Valore = nlohmann::ordered_json;

inline constexpr std::size_t BUDGET_INTESTAZIONI = 16384;
inline constexpr std::uint64_t CORPO_MASSIMO = 268435456;

// A byte stream with the reads it has taken ahead and not handed out yet.
class Flusso {
  public:
    virtual ~Flusso() = default;
    // Reads up to buf.size() bytes: how many (0 at the end of the stream), or the failure's text.
    virtual std::expected<std::size_t, std::string> leggi(std::span<char> buf) = 0;
    // Writes every byte, or the failure's text.
    virtual std::expected<void, std::string> scrivi(std::string_view dati) = 0;

    // Bytes read from the stream and not yet consumed.
    std::string avanzo;
    std::size_t inizio = 0;
};

// A stream over bytes in memory (tests and fuzzing): reads hand out the bytes in pieces of at
// most `pezzo`, writes are kept.
class FlussoMemoria final : public Flusso {
  public:
    explicit FlussoMemoria(std::string dati, std::size_t pezzo = 4096)
        : dati_(std::move(dati)), pezzo_(pezzo ? pezzo : 1) {}
    std::expected<std::size_t, std::string> leggi(std::span<char> buf) override;
    std::expected<void, std::string> scrivi(std::string_view dati) override {
        scritto.append(dati);
        return {};
    }
    std::string scritto;

  private:
    std::string dati_;
    std::size_t pos_ = 0;
    std::size_t pezzo_;
};

// An HTTP reply.
struct RispostaHttp {
    std::uint16_t stato = 0;
    std::string corpo;    // decompressed when it came compressed
    bool chiudi = false;  // the connection must not carry another request
};

// "risposta del principale non valida: " + what.
std::string storta(std::string_view cosa);
// A client-side error.
CmdError errore(std::string_view code, std::string_view message);

// One header line, its trailing white space removed; `budget` shrinks by the bytes read.
std::expected<std::string, std::string> riga(Flusso& f, std::size_t& budget);
// Writes head and body, reads one reply.
std::expected<RispostaHttp, std::string> scambia(Flusso& f, std::string_view testa,
                                                 std::string_view corpo);

// The sizes of a reply read as it arrives (tests make them small).
struct Soglie {
    std::size_t testo_lungo = 65536;           // a text longer than this is decoded apart
    std::size_t pezzo = std::size_t{1} << 20;  // in pieces of about this many bytes
    // A compressed body of at most this size is taken whole and measured before it is parsed.
    std::size_t compresso_preso = std::size_t{16} << 20;
    // The longest body, as announced and once decompressed.
    std::uint64_t corpo_massimo = CORPO_MASSIMO;
};

// A reply with its body parsed.
struct RispostaLetta {
    std::uint16_t stato = 0;
    bool chiudi = false;
    bool json = false;      // the body is JSON
    bool profondo = false;  // nested deeper than json_depth::MAX_DEPTH: such containers are null
    Valore valore;          // the body's value when it is JSON
};

// The body parsed, as `scambia_valore` parses it (stato and chiudi left alone).
RispostaLetta analizza(std::string_view corpo);
// Writes head and body, reads one reply and parses its body while it arrives (and is inflated):
// the body is never held whole. Fails exactly as `scambia` does.
std::expected<RispostaLetta, std::string> scambia_valore(Flusso& f, std::string_view testa,
                                                         std::string_view corpo,
                                                         Soglie soglie = {});

// The outcome of a reply.
struct Valido {
    Valore valore;
};
struct SoloPrincipale {
    CmdError errore;
};
struct Rifiuto {
    CmdError errore;
    std::optional<std::string> versione;  // with "postazione/versione" only, when the main sent it
    // With "postazione/bloccata" only: the seconds the main still refuses this address.
    std::optional<std::int64_t> blocco;
};
// A main that works refused this one request before running it: 429 (too many requests from this
// address in the last minute) or 413 (too large).
struct Respinta {
    CmdError errore;
};
using Esito = std::variant<Valido, SoloPrincipale, Rifiuto, Respinta>;

// The meaning of a reply (pure). A 200 body nested deeper than util::json_depth::MAX_DEPTH
// counts as not JSON.
Esito classifica(std::uint16_t stato, std::string_view corpo);
// The same from the body's value; nothing when the body is not JSON or nests too deep.
Esito classifica_valore(std::uint16_t stato, std::optional<Valore> valore);

// A failure to reach the main:
// - irraggiungibile: no address answered ("postazione/irraggiungibile");
// - non_in_ascolto: a computer answered at an address, but nothing listens on the port (the
//   connection was refused: the program closed, its entrance server off, or on another port since)
//   ("postazione/non-in-ascolto", `dati.indirizzo` the address and port);
// - certificato: the main's certificate was refused ("postazione/certificato");
// - orologio: the main's certificate refused only for its dates (verifica::OROLOGIO): the dates of
//   the two computers disagree ("postazione/orologio", errore_orologio).
struct Fallimento {
    enum class Tipo {
        irraggiungibile,
        certificato,
        orologio,
        non_in_ascolto
    } tipo = Tipo::irraggiungibile;
    std::string testo;
    std::string indirizzo;  // non_in_ascolto: the address and port that refused the connection
    // orologio: the dates the main's chain is valid between, as the check found them.
    std::optional<verifica::Validita> validita;
    // The error, this computer's date (orologio) read at `ora` (Unix seconds; the system clock
    // when none is given).
    CmdError errore(std::optional<std::int64_t> ora = std::nullopt) const;
};

// "postazione/orologio": the main's certificate refused only for its dates, this computer's clock
// reading `ora` (Unix seconds): the message says both, and that the dates of this computer and of
// the main disagree; `dati` holds `orologio` and, when known, `validoDal` and `validoAl` (the
// validity, Unix seconds).
CmdError errore_orologio(std::int64_t ora, std::optional<verifica::Validita> validita,
                         std::string_view dettaglio);

// Deadlines of a connection.
struct Tempi {
    std::chrono::milliseconds connessione{3000};  // TCP connect, per address
    std::chrono::milliseconds stretta{10000};     // reads and writes during the handshake
    std::chrono::milliseconds lavoro{30000};      // reads and writes afterwards
};

// The socket under a TLS session, with its waits.
struct Presa;

// An open TLS connection to the main.
class Aperta final : public Flusso {
  public:
    Aperta(const Aperta&) = delete;
    Aperta& operator=(const Aperta&) = delete;
    ~Aperta() override;

    std::expected<std::size_t, std::string> leggi(std::span<char> buf) override;
    std::expected<void, std::string> scrivi(std::string_view dati) override;

    // "ip:port" ("[ip]:port" for IPv6), as written into Host.
    const std::string& pari() const { return pari_; }
    std::size_t indice() const { return indice_; }
    std::chrono::steady_clock::time_point ultimo_uso;
    // The certificates the server presented, its own first.
    std::vector<std::string> catena_der() const;
    // The end of the current call: no read or write waits past it.
    void termine(std::chrono::steady_clock::time_point t);
    // Where every byte moved is stamped (steady-clock nanoseconds); null for nowhere.
    void segno(std::atomic<std::int64_t>* s);

  private:
    friend std::expected<std::unique_ptr<Aperta>, Fallimento> collega(
        const std::vector<std::string>&, std::uint16_t, const verifica::Configurazione&,
        const Tempi&, std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point);
    Aperta() = default;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    Presa* presa_ = nullptr;  // owned by the session's BIO
    verifica::Configurazione ctx_;
    std::string pari_;
    std::size_t indice_ = 0;
};

// Tries the addresses in order ("ip:port", "[ipv6]:port", or an IP alone with `porta`). A
// certificate refusal on any address wins over other failures. No connect, handshake read or
// write waits past `termine`.
std::expected<std::unique_ptr<Aperta>, Fallimento> collega(
    const std::vector<std::string>& indirizzi, std::uint16_t porta,
    const verifica::Configurazione& ctx, const Tempi& tempi,
    std::chrono::steady_clock::time_point adesso,
    std::chrono::steady_clock::time_point termine = std::chrono::steady_clock::time_point::max());

}  // namespace postazioni::cliente
