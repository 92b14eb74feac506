#pragma once
// The entrance server's own certificate authority and server certificate, in four PEM files
// directly in the data directory (ingressi-ca.pem, ingressi-ca-key.pem, ingressi-cert.pem,
// ingressi-key.pem) with the backups of the authority replaced last (ingressi-ca.pem.bak,
// ingressi-ca-key.pem.bak). Files are written through a ".tmp" sibling created exclusively,
// flushed to disk and renamed; key files have mode 0600. Keys are ECDSA P-256, signatures
// ECDSA with SHA-256, serial numbers 16 random bytes (positive).
//
// Every failure is an Italian text for the user and the logs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingressi/indirizzi.hpp"
#include "ingressi/ip.hpp"

namespace ingressi::certificato {

template <class T>
using Esito = std::expected<T, std::string>;

inline constexpr std::string_view CA = "ingressi-ca.pem";
inline constexpr std::string_view CA_CHIAVE = "ingressi-ca-key.pem";
inline constexpr std::string_view CERT = "ingressi-cert.pem";
inline constexpr std::string_view CHIAVE = "ingressi-key.pem";

struct Certificati {
    std::string radice_pem;
    std::string certificato_pem;
    std::string chiave_pem;

    // The authority's certificate as DER.
    Esito<std::string> radice_der() const;
    // Server certificate DER, then the authority's.
    Esito<std::vector<std::string>> catena() const;
};

struct Dati {
    std::string chiave_pubblica;  // the subject public key's bit string
    std::int64_t inizio = 0;      // Unix seconds
    std::int64_t fine = 0;
    bool uso_server = false;  // extended key usage lists server authentication
    bool autorita = false;    // basic constraints mark a CA
};

// Start and end of a certificate's validity, Unix seconds.
struct Validita {
    std::int64_t inizio = 0;
    std::int64_t fine = 0;
};

// How a server certificate (`foglia`) under its authority (`radice`) stands by this computer's
// clock at `now`:
// - orologio_indietro: the clock reads before the authority's start. The authority was made on
//   this computer, so the clock is wrong now: nothing is made with it, the certificates are kept;
// - da_rifare: the server certificate is not yet valid (made while the clock was ahead), has
//   expired or ends within 30 days: it is made again, under the same authority;
// - buona: it is kept.
enum class Giudizio { buona, da_rifare, orologio_indietro };
Giudizio giudica(const Validita& foglia, const Validita& radice, std::int64_t now);
// What is said of a clock that reads `now`, before the authority's start `inizio_radice`.
std::string orologio_indietro(std::int64_t now, std::int64_t inizio_radice);

// Loads what is valid and creates what is missing or unfit, for the machine's current addresses.
// A clock before the stored authority's start makes nothing: the stored server certificate is
// kept when it is the authority's and fits (its dates and addresses aside), else the text of
// orologio_indietro.
Esito<Certificati> carica_o_crea(const std::filesystem::path& dir);
Esito<Certificati> carica_o_crea(const std::filesystem::path& dir, const std::vector<Ip>& correnti,
                                 std::int64_t now);
// The authority's PEM when the stored pair is valid now; nothing when it is not.
Esito<std::optional<std::string>> radice_valida(const std::filesystem::path& dir);
// Always a new server certificate (the authority is recreated when unfit); with a clock before the
// authority's start, nothing: the text of orologio_indietro.
Esito<Certificati> rigenera(const std::filesystem::path& dir);
Esito<Certificati> rigenera(const std::filesystem::path& dir, const std::vector<Ip>& correnti,
                            std::int64_t now);
// Always a new authority (the old pair saved as the backups) and a new server certificate.
Esito<Certificati> rigenera_radice(const std::filesystem::path& dir);
Esito<Certificati> rigenera_radice(const std::filesystem::path& dir,
                                   const std::vector<Ip>& correnti);

Esito<std::string> der(std::string_view pem);
Esito<std::string> impronta(std::string_view pem);
// The end of validity as a UTC date "%Y-%m-%d".
Esito<std::string> scadenza(std::string_view pem);
Esito<Dati> dati(std::string_view pem);
// The validity of dati(pem).
Esito<Validita> validita(std::string_view pem);
// The key belongs to the certificate.
bool coppia(std::string_view certificato_pem, std::string_view chiave_pem);
// The server certificate validates, trusting only the authority (name constraints and server
// purpose included), for localhost and every address of nomi(addresses), at `now`.
bool copre(std::string_view certificato_pem, std::string_view radice_pem,
           const std::vector<Ip>& indirizzi, std::int64_t now);

// The machine's current LAN addresses (server::indirizzi) as IP addresses.
std::vector<Ip> ip_correnti(const server::Ambiente& amb);
// 127.0.0.1 followed by the addresses, duplicates removed (first kept).
std::vector<Ip> nomi(const std::vector<Ip>& indirizzi);

// The file's text; nothing when it does not exist; the empty text when it is not UTF-8.
Esito<std::optional<std::string>> leggi_file(const std::filesystem::path& p);
// Writes through the ".tmp" sibling (created exclusively; 0600 when private), flushed, renamed.
Esito<void> scrivi(const std::filesystem::path& p, std::string_view testo, bool privato);
// Mode 0600 unless it already is.
Esito<void> stringi(const std::filesystem::path& p);

// A new authority: certificate PEM and key PEM.
Esito<std::pair<std::string, std::string>> crea_radice();
// A new server certificate for the addresses, signed by the authority.
Esito<std::pair<std::string, std::string>> crea_foglia(const std::vector<Ip>& indirizzi,
                                                       std::string_view radice_pem,
                                                       std::string_view radice_chiave_pem);

namespace dettaglio {
// The same with a given validity (Unix seconds), for tests of renewal.
Esito<std::pair<std::string, std::string>> crea_radice_con(std::int64_t inizio, std::int64_t fine);
Esito<std::pair<std::string, std::string>> crea_foglia_con(const std::vector<Ip>& indirizzi,
                                                           std::string_view radice_pem,
                                                           std::string_view radice_chiave_pem,
                                                           std::int64_t inizio, std::int64_t fine);
// From 00:00 UTC of yesterday to 00:00 UTC of the day `giorni` after today.
std::pair<std::int64_t, std::int64_t> validita(std::int64_t now, int giorni);
}  // namespace dettaglio

}  // namespace ingressi::certificato
