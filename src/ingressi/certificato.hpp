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

// The day this program was built, 00:00 UTC (Unix seconds; written by the build).
extern const std::int64_t GIORNO_COSTRUZIONE;
inline constexpr std::int64_t MARGINE_COSTRUZIONE = 30 * 86'400;
// No right clock reads before it: 30 days before the day this program was built (a margin for a
// building machine whose clock ran ahead). An authority made here starts at it, whatever the clock
// that makes it reads, so one made while the clock was ahead is valid once the clock is right.
std::int64_t inizio_sicuro();

// How the served server certificate `foglia` stands by this computer's clock at `now`:
// - orologio_indietro: the clock reads before inizio_sicuro(), so it is wrong: nothing is made
//   with it, the certificates are kept;
// - da_rifare: the server certificate is not yet valid (made while the clock was ahead), has
//   expired or ends within 30 days: it is made again, under the same authority;
// - buona: it is kept.
enum class Giudizio { buona, da_rifare, orologio_indietro };
Giudizio giudica(const Validita& foglia, std::int64_t now);
// The authority starts after `now` while the clock may be right (not before inizio_sicuro()): it
// was made, under an earlier rule, while the clock was ahead ("from yesterday" by that clock), and
// no device of the right date accepts it before its start. Its dates cannot change without another
// authority, so only a new one (and pairing the devices again) helps at once.
bool radice_futura(const Validita& radice, std::int64_t now);
// What is said of a clock that reads `now`, before inizio_sicuro().
std::string orologio_indietro(std::int64_t now);

// Loads what is valid and creates what is missing or unfit, for the machine's current addresses.
// A clock before inizio_sicuro() makes nothing: the stored server certificate is kept when it is
// the authority's and fits (its dates and addresses aside), else the text of orologio_indietro.
Esito<Certificati> carica_o_crea(const std::filesystem::path& dir);
Esito<Certificati> carica_o_crea(const std::filesystem::path& dir, const std::vector<Ip>& correnti,
                                 std::int64_t now);
// The authority's PEM when the stored pair is valid now; nothing when it is not.
Esito<std::optional<std::string>> radice_valida(const std::filesystem::path& dir);
// Always a new server certificate (the authority is recreated when unfit); with a clock before
// inizio_sicuro(), nothing: the text of orologio_indietro.
Esito<Certificati> rigenera(const std::filesystem::path& dir);
Esito<Certificati> rigenera(const std::filesystem::path& dir, const std::vector<Ip>& correnti,
                            std::int64_t now);
// Always a new authority (the old pair saved as the backups) and a new server certificate; with a
// clock before inizio_sicuro(), nothing: the text of orologio_indietro.
Esito<Certificati> rigenera_radice(const std::filesystem::path& dir);
Esito<Certificati> rigenera_radice(const std::filesystem::path& dir,
                                   const std::vector<Ip>& correnti, std::int64_t now);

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

// A new authority made at `now`: certificate PEM and key PEM, valid from inizio_sicuro() (never
// "from yesterday" by a clock that may be ahead) to 00:00 UTC of the day 3650 days after the later
// of today and that start.
Esito<std::pair<std::string, std::string>> crea_radice(std::int64_t now);
// A new server certificate for the addresses, signed by the authority, valid from 00:00 UTC of
// yesterday to the day 800 days after today by `now` (renewed whenever the clock finds it not yet
// valid, so within the 825 days clients allow).
Esito<std::pair<std::string, std::string>> crea_foglia(const std::vector<Ip>& indirizzi,
                                                       std::string_view radice_pem,
                                                       std::string_view radice_chiave_pem,
                                                       std::int64_t now);

namespace dettaglio {
// The same with a given validity (Unix seconds), for tests of renewal.
Esito<std::pair<std::string, std::string>> crea_radice_con(std::int64_t inizio, std::int64_t fine);
Esito<std::pair<std::string, std::string>> crea_foglia_con(const std::vector<Ip>& indirizzi,
                                                           std::string_view radice_pem,
                                                           std::string_view radice_chiave_pem,
                                                           std::int64_t inizio, std::int64_t fine);
// From 00:00 UTC of yesterday to 00:00 UTC of the day `giorni` after today.
std::pair<std::int64_t, std::int64_t> validita(std::int64_t now, int giorni);
// An authority's: from inizio_sicuro() to 00:00 UTC of the day 3650 days after the later of today
// and that start.
std::pair<std::int64_t, std::int64_t> validita_radice(std::int64_t now);
}  // namespace dettaglio

}  // namespace ingressi::certificato
