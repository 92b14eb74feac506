/*
 * Keeps a small local certificate authority and the server certificate it signs, both as PEM files
 * in one directory, and makes, checks, reuses or replaces them through OpenSSL. The loading path
 * reads the authority first, replaces it when it is unusable, then keeps the stored server
 * certificate or signs a new one. The clock is compared with the build day before anything is
 * made, because validity dates are derived from it. Files are replaced whole through a temporary
 * name, private keys before their certificates. Failures travel back as error text in Esito, and
 * no state is held in memory between calls.
 */
#include "ingressi/certificato.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "ingressi/guardie.hpp"
#include "util/firma.hpp"
#include "util/utf8.hpp"

namespace ingressi::certificato {

namespace fs = std::filesystem;

namespace {

// Turns an OpenSSL free function into a stateless deleter, so each early return below releases
// what it holds. F must return void, which is why the BIO alias takes BIO_free_all: BIO_free
// returns an int and would not match.
template <class T, void (*F)(T*)>
struct Libera {
    void operator()(T* p) const { F(p); }
};
using X509P = std::unique_ptr<X509, Libera<X509, X509_free>>;
using ChiaveP = std::unique_ptr<EVP_PKEY, Libera<EVP_PKEY, EVP_PKEY_free>>;
using BioP = std::unique_ptr<BIO, Libera<BIO, BIO_free_all>>;

// Takes the oldest error of this thread's OpenSSL queue and empties the rest. The functions that
// start a piece of OpenSSL work clear the queue first, so that the text reported belongs to their
// own failure and not to an earlier one.
std::string errore_ssl() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "errore sconosciuto";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

std::string errno_testo(int e) {
    return std::strerror(e);
}

// The BIO reads the caller's bytes in place without copying them, so the text behind `s` must
// outlive it. The two readers below use it up before they return.
BioP bio_da(std::string_view s) {
    return BioP(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// The pointer belongs to the BIO, so the bytes are copied out before the caller's BioP frees them.
std::string testo_bio(BIO* b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

Esito<X509P> leggi_x509(std::string_view pem) {
    ERR_clear_error();
    auto b = bio_da(pem);
    X509P x(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!x) return std::unexpected("certificato illeggibile: " + errore_ssl());
    return x;
}

// The error carries no prefix, unlike leggi_x509, so that crea_foglia_con can say whose key could
// not be read.
Esito<ChiaveP> leggi_chiave(std::string_view pem) {
    ERR_clear_error();
    auto b = bio_da(pem);
    ChiaveP k(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!k) return std::unexpected(errore_ssl());
    return k;
}

// Reads the certificate time as UTC, hence timegm and not mktime. A missing or malformed time
// gives 0, which as an end date counts as long expired.
std::int64_t a_unix(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<std::int64_t>(::timegm(&tm));
}

// i2d_X509 allocates the buffer because `out` starts null; it is copied and must then be released
// with OPENSSL_free. An encoding failure gives an empty string.
std::string der_di(X509* x) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    if (n <= 0) return {};
    std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return s;
}

Esito<std::string> pem_x509(X509* x) {
    BioP b(BIO_new(BIO_s_mem()));
    if (!b || PEM_write_bio_X509(b.get(), x) != 1) return std::unexpected(errore_ssl());
    return testo_bio(b.get());
}

// The null cipher writes the key unencrypted, so its protection on disk is the file mode that
// scrivi and stringi give it.
Esito<std::string> pem_chiave(EVP_PKEY* k) {
    BioP b(BIO_new(BIO_s_mem()));
    if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::unexpected(errore_ssl());
    return testo_bio(b.get());
}

// 16 random bytes with the top bit clear, never zero: a positive serial that differs at every
// generation.
Esito<void> numero_di_serie(X509* x) {
    // 16 bytes arrive as 32 hex digits; byte i is read from digits 2i and 2i+1, so byte 3 comes
    // from digits 6 and 7.
    auto hex = guardie::casuali_hex(16);
    if (!hex) return std::unexpected(hex.error());
    unsigned char b[16];
    for (int i = 0; i < 16; ++i)
        b[i] = static_cast<unsigned char>(
            std::stoi(hex->substr(static_cast<std::size_t>(2 * i), 2), nullptr, 16));
    // Clearing the top bit keeps the number within 127 bits, so its DER form needs no extra
    // leading zero byte and stays at 16 bytes or fewer.
    b[0] &= 0x7f;
    if (std::all_of(b, b + 16, [](unsigned char c) { return c == 0; })) b[15] = 1;
    BIGNUM* bn = BN_bin2bn(b, 16, nullptr);
    if (!bn) return std::unexpected(errore_ssl());
    const bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
    BN_free(bn);
    if (!ok) return std::unexpected(errore_ssl());
    return {};
}

// Builds one extension from OpenSSL's configuration text. X509_add_ext stores a copy, so the local
// object is freed whether or not the addition worked; -1 appends it after the extensions already
// there.
Esito<void> estensione(X509* x, X509V3_CTX* ctx, int nid, const std::string& valore) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, valore.c_str());
    if (!e) return std::unexpected(errore_ssl());
    const int ok = X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    if (ok != 1) return std::unexpected(errore_ssl());
    return {};
}

// The length is passed explicitly because a string_view need not end in a zero byte. The final -1
// and 0 append the field as a separate component, so the order of the calls is the order in the
// name.
Esito<void> nome(X509_NAME* n, const char* campo, std::string_view valore) {
    if (X509_NAME_add_entry_by_txt(n, campo, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(valore.data()),
                                   static_cast<int>(valore.size()), -1, 0) != 1)
        return std::unexpected(errore_ssl());
    return {};
}

// A certificate with version 3, a random serial, the validity and the subject; not signed.
Esito<X509P> base(std::int64_t inizio, std::int64_t fine, EVP_PKEY* chiave) {
    X509P x(X509_new());
    if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return std::unexpected(errore_ssl());
    if (auto s = numero_di_serie(x.get()); !s) return std::unexpected(s.error());
    if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(inizio)) ||
        !ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(fine)) ||
        X509_set_pubkey(x.get(), chiave) != 1)
        return std::unexpected(errore_ssl());
    return x;
}

Esito<ChiaveP> nuova_chiave() {
    ChiaveP k(EVP_EC_gen("P-256"));
    if (!k) return std::unexpected(errore_ssl());
    return k;
}

fs::path in(const fs::path& dir, std::string_view nome_file) {
    return dir / std::string(nome_file);
}

// The file's bytes exactly as on disk; nothing when it does not exist.
Esito<std::optional<std::string>> leggi_byte(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(fmt::format("{}: {}", p.string(), errno_testo(errno)));
    }
    std::string out;
    char buf[8192];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it.
            const int e = errno;
            ::close(fd);
            return std::unexpected(fmt::format("{}: {}", p.string(), errno_testo(e)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

// What the two authority files hold, and whether they can be used together. The texts may be
// filled in while `valida` is false; both are certain to be present only when it is true.
struct Radice {
    std::optional<std::string> certificato;
    std::optional<std::string> chiave;
    bool valida = false;
};

Esito<Radice> leggi_radice(const fs::path& dir, std::int64_t now) {
    auto c = leggi_file(in(dir, CA));
    if (!c) return std::unexpected(c.error());
    auto k = leggi_file(in(dir, CA_CHIAVE));
    if (!k) return std::unexpected(k.error());
    Radice r{*c, *k, false};
    if (r.certificato && r.chiave) {
        auto d = dati(*r.certificato);
        // Usable means a readable authority certificate that has not ended and matches its key.
        // The start is deliberately not tested: an authority that begins after `now` is kept, and
        // radice_futura is the test that tells that case apart.
        r.valida = d && d->autorita && d->fine > now && coppia(*r.certificato, *r.chiave);
    }
    return r;
}

// The key goes first. If the work stops between the two writes, the new key sits beside the old
// certificate or none, and coppia or the presence test refuses that state at the next load, which
// then makes a new pair.
Esito<void> salva(const fs::path& dir, std::string_view cert_file, std::string_view key_file,
                  std::string_view cert_pem, std::string_view key_pem) {
    if (auto k = scrivi(in(dir, key_file), key_pem, true); !k) return k;
    return scrivi(in(dir, cert_file), cert_pem, false);
}

// Saves the stored pair byte for byte as the backups (whatever it holds), then makes and saves a
// new authority.
Esito<std::pair<std::string, std::string>> sostituisci_radice(const fs::path& dir,
                                                              std::int64_t now) {
    // Both old files are read before anything is written, so a read error leaves the directory as
    // it was. leggi_byte is used instead of leggi_file because the latter would turn a file that
    // is not UTF-8 into empty text and the backup would lose its content.
    auto vecchia_chiave = leggi_byte(in(dir, CA_CHIAVE));
    if (!vecchia_chiave) return std::unexpected(vecchia_chiave.error());
    auto vecchio_cert = leggi_byte(in(dir, CA));
    if (!vecchio_cert) return std::unexpected(vecchio_cert.error());
    if (*vecchia_chiave) {
        // One generation is kept: each replacement overwrites the previous backup. When there is
        // no old key, an earlier backup stays untouched.
        const fs::path bak = in(dir, std::string(CA_CHIAVE) + ".bak");
        if (auto w = scrivi(bak, **vecchia_chiave, true); !w) return std::unexpected(w.error());
        if (auto s = stringi(bak); !s) return std::unexpected(s.error());
    }
    if (*vecchio_cert) {
        if (auto w = scrivi(in(dir, std::string(CA) + ".bak"), **vecchio_cert, false); !w)
            return std::unexpected(w.error());
    }
    auto nuova = crea_radice(now);
    if (!nuova) return nuova;
    if (auto s = salva(dir, CA, CA_CHIAVE, nuova->first, nuova->second); !s)
        return std::unexpected(s.error());
    return nuova;
}

// Gives the authority's certificate and key, plus true when they were made just now. Callers need
// the flag because a new authority invalidates each server certificate signed by the one before.
Esito<std::pair<std::pair<std::string, std::string>, bool>> radice(const fs::path& dir,
                                                                   std::int64_t now) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto r = leggi_radice(dir, now);
    if (!r) return std::unexpected(r.error());
    if (r->valida) {
        // The mode is restored at every load, so a key file whose permissions were widened by a
        // copy or a restore is closed again before use.
        if (auto s = stringi(in(dir, CA_CHIAVE)); !s) return std::unexpected(s.error());
        return std::pair{std::pair{*r->certificato, *r->chiave}, false};
    }
    auto nuova = sostituisci_radice(dir, now);
    if (!nuova) return std::unexpected(nuova.error());
    return std::pair{std::move(*nuova), true};
}

// Always signs a new server certificate with a new key and saves both. The authority's key,
// `ca.second`, is used for signing only and is not part of the result.
Esito<Certificati> nuova_foglia(const fs::path& dir, const std::vector<Ip>& correnti,
                                const std::pair<std::string, std::string>& ca, std::int64_t now) {
    auto f = crea_foglia(correnti, ca.first, ca.second, now);
    if (!f) return std::unexpected(f.error());
    if (auto s = salva(dir, CERT, CHIAVE, f->first, f->second); !s)
        return std::unexpected(s.error());
    return Certificati{ca.first, f->first, f->second};
}

std::int64_t adesso() {
    return guardie::OrologioDiSistema{}.unix();
}

// With the clock before inizio_sicuro(): the stored pair and server certificate as they are, when
// the server certificate is the authority's, for a server, with its key, and valid for localhost
// and 127.0.0.1 at a moment both are valid. Its end and its other addresses are not judged: a
// clock that is wrong cannot judge them.
Esito<Certificati> tieni_con_orologio_indietro(const fs::path& dir, std::int64_t now) {
    // The authority's end is still compared with `now`, but a clock that runs behind can only make
    // it look further away. Nothing is created on this path; the only change it can make on disk
    // is to the mode of the two key files.
    auto letta = leggi_radice(dir, now);
    if (!letta) return std::unexpected(letta.error());
    const Radice& r = *letta;
    if (r.valida) {
        auto cert = leggi_file(in(dir, CERT));
        auto key = leggi_file(in(dir, CHIAVE));
        if (!cert) return std::unexpected(cert.error());
        if (!key) return std::unexpected(key.error());
        if (*cert && *key) {
            auto d = dati(**cert);
            auto ca = dati(*r.certificato);
            if (d && ca && d->uso_server && coppia(**cert, **key) &&
                copre(**cert, *r.certificato, {}, std::max(d->inizio, ca->inizio))) {
                if (auto s = stringi(in(dir, CA_CHIAVE)); !s) return std::unexpected(s.error());
                if (auto s = stringi(in(dir, CHIAVE)); !s) return std::unexpected(s.error());
                return Certificati{*r.certificato, **cert, **key};
            }
        }
    }
    return std::unexpected(orologio_indietro(now) + "; non c'e' un certificato di prima da usare");
}

std::string data_locale(std::int64_t secondi, const char* formato) {
    const std::time_t t = static_cast<std::time_t>(secondi);
    std::tm tm{};
    // The question mark remains as the text when the time cannot be broken down into a date.
    char buf[32] = "?";
    if (::localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, formato, &tm);
    return buf;
}

std::string data_utc(std::int64_t secondi, const char* formato) {
    const std::time_t t = static_cast<std::time_t>(secondi);
    std::tm tm{};
    char buf[32] = "?";
    if (::gmtime_r(&t, &tm)) std::strftime(buf, sizeof buf, formato, &tm);
    return buf;
}

// The start of the UTC day. The second modulo keeps the remainder positive for times before 1970:
// 100000 gives 86400, and -1 gives -86400 where a plain `t % 86400` would give 0.
std::int64_t mezzanotte(std::int64_t t) {
    return t - ((t % 86400) + 86400) % 86400;
}

}  // namespace

// ---- Certificati --------------------------------------------------------------------------------

Esito<std::string> Certificati::radice_der() const {
    return der(radice_pem);
}

// The server certificate comes first and its issuer after it, the order in which TLS sends a
// chain.
Esito<std::vector<std::string>> Certificati::catena() const {
    auto a = der(certificato_pem);
    if (!a) return std::unexpected(a.error());
    auto b = der(radice_pem);
    if (!b) return std::unexpected(b.error());
    return std::vector<std::string>{std::move(*a), std::move(*b)};
}

// ---- Reading ------------------------------------------------------------------------------------

Esito<std::string> der(std::string_view pem) {
    auto x = leggi_x509(pem);
    if (!x) return std::unexpected(x.error());
    return der_di(x->get());
}

// Computed over the DER bytes, so line endings or text around the PEM block do not change the
// result.
Esito<std::string> impronta(std::string_view pem) {
    auto d = der(pem);
    if (!d) return d;
    return util::impronta_der({reinterpret_cast<const std::uint8_t*>(d->data()), d->size()});
}

Esito<Dati> dati(std::string_view pem) {
    auto x = leggi_x509(pem);
    if (!x) return std::unexpected(x.error());
    Dati d;
    // These are the bytes of the key's bit string alone, without the algorithm identifier that
    // surrounds it in the certificate.
    if (const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x->get()))
        d.chiave_pubblica.assign(reinterpret_cast<const char*>(bits->data),
                                 static_cast<std::size_t>(bits->length));
    d.inizio = a_unix(X509_get0_notBefore(x->get()));
    d.fine = a_unix(X509_get0_notAfter(x->get()));
    // X509_get_ext_d2i returns a new object that must be freed here, or null when the extension is
    // absent or cannot be decoded; the flag then keeps its default. The same holds for the basic
    // constraints below.
    if (auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
            X509_get_ext_d2i(x->get(), NID_ext_key_usage, nullptr, nullptr))) {
        for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i)
            if (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == NID_server_auth) d.uso_server = true;
        EXTENDED_KEY_USAGE_free(eku);
    }
    if (auto* bc = static_cast<BASIC_CONSTRAINTS*>(
            X509_get_ext_d2i(x->get(), NID_basic_constraints, nullptr, nullptr))) {
        d.autorita = bc->ca != 0;
        BASIC_CONSTRAINTS_free(bc);
    }
    // Looking for extensions can leave entries in the error queue even though the reading
    // succeeded; they are dropped so that no later call reports them.
    ERR_clear_error();
    return d;
}

Esito<Validita> validita(std::string_view pem) {
    auto d = dati(pem);
    if (!d) return std::unexpected(d.error());
    return Validita{d->inizio, d->fine};
}

// The earliest time at which the clock is believed. It is both the guard for every function that
// makes certificates from the current time and the start date of a new authority, so changing
// either constant moves both.
std::int64_t inizio_sicuro() {
    return GIORNO_COSTRUZIONE - MARGINE_COSTRUZIONE;
}

// The clock is judged first, since the other two tests mean nothing with a wrong `now`. 2,592,000
// seconds are 30 days: a certificate with exactly 30 days left is already to be redone, one with a
// second more is good.
Giudizio giudica(const Validita& foglia, std::int64_t now) {
    if (now < inizio_sicuro()) return Giudizio::orologio_indietro;
    if (foglia.inizio > now || foglia.fine <= now + 2'592'000) return Giudizio::da_rifare;
    return Giudizio::buona;
}

// crea_radice starts an authority at inizio_sicuro(), so one made with the same build constants
// can never be in the future here: the two conditions exclude each other.
bool radice_futura(const Validita& radice, std::int64_t now) {
    return now >= inizio_sicuro() && radice.inizio > now;
}

// The wrong time is shown in local time, as the user sees it on the computer, and the build day in
// UTC, so that it reads the same in every time zone.
std::string orologio_indietro(std::int64_t now) {
    return fmt::format(
        "data e ora di questo computer sbagliate: segnano {}, prima che ci fosse questa versione "
        "del programma (del {}); nessun certificato si fa con quest'ora, correggere data e ora",
        data_locale(now, "%d/%m/%Y %H:%M"), data_utc(GIORNO_COSTRUZIONE, "%d/%m/%Y"));
}

// The end date as a UTC day, so on a computer in another time zone the local day of expiry may be
// the one before or after.
Esito<std::string> scadenza(std::string_view pem) {
    auto d = dati(pem);
    if (!d) return std::unexpected(d.error());
    const std::time_t t = static_cast<std::time_t>(d->fine);
    std::tm tm{};
    if (!::gmtime_r(&t, &tm)) return std::unexpected(std::string("data fuori scala"));
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0)
        return std::unexpected(std::string("data fuori scala"));
    return std::string(buf);
}

bool coppia(std::string_view certificato_pem, std::string_view chiave_pem) {
    auto x = leggi_x509(certificato_pem);
    auto k = leggi_chiave(chiave_pem);
    if (!x || !k) return false;
    // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative number when they
    // cannot be compared, so only an exact 1 counts as a match.
    const bool ok = EVP_PKEY_eq(X509_get0_pubkey(x->get()), k->get()) == 1;
    ERR_clear_error();
    return ok;
}

std::vector<Ip> nomi(const std::vector<Ip>& indirizzi) {
    std::vector<Ip> out{Ip::v4(127, 0, 0, 1)};
    for (const auto& ip : indirizzi)
        if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    return out;
}

bool copre(std::string_view certificato_pem, std::string_view radice_pem,
           const std::vector<Ip>& indirizzi, std::int64_t now) {
    auto foglia = leggi_x509(certificato_pem);
    auto ca = leggi_x509(radice_pem);
    if (!foglia || !ca) return false;
    // The store holds this authority alone, so a chain to a root the system trusts does not count.
    // Adding the certificate takes a reference, and `ca` still releases its own.
    std::unique_ptr<X509_STORE, Libera<X509_STORE, X509_STORE_free>> store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), ca->get()) != 1) return false;
    // Each name gets a context of its own, because a context serves one verification. A null
    // pointer stands for localhost, anything else for an address.
    auto verifica = [&](const Ip* ip) {
        std::unique_ptr<X509_STORE_CTX, Libera<X509_STORE_CTX, X509_STORE_CTX_free>> ctx(
            X509_STORE_CTX_new());
        if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), foglia->get(), nullptr) != 1)
            return false;
        X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
        X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx.get());
        // Sets the moment of the check in place of the system clock, which is what lets callers
        // ask about a time other than the present. Negative times are raised to 0.
        X509_VERIFY_PARAM_set_time(p, static_cast<time_t>(std::max<std::int64_t>(now, 0)));
        if (!ip) {
            if (X509_VERIFY_PARAM_set1_host(p, "localhost", 0) != 1) return false;
        } else {
            const auto& b = ip->bytes();
            if (X509_VERIFY_PARAM_set1_ip(p, b.data(), ip->is_v4() ? 4 : 16) != 1) return false;
        }
        return X509_verify_cert(ctx.get()) == 1;
    };
    bool ok = verifica(nullptr);
    for (const auto& ip : nomi(indirizzi)) ok = ok && verifica(&ip);
    ERR_clear_error();
    return ok;
}

std::vector<Ip> ip_correnti(const server::Ambiente& amb) {
    std::vector<Ip> out;
    // Address texts that do not parse are left out without an error.
    for (const auto& t : server::indirizzi(amb))
        if (auto ip = Ip::parse(t)) out.push_back(*ip);
    return out;
}

// ---- Files --------------------------------------------------------------------------------------

Esito<std::optional<std::string>> leggi_file(const fs::path& p) {
    auto b = leggi_byte(p);
    if (!b || !*b) return b;
    if (!util::utf8_valido(**b)) return std::optional<std::string>(std::string());
    return b;
}

// Writes beside the target and renames over it, so a reader sees either the old content or the
// new, never a part. The temporary name replaces the last extension and stays in the same
// directory, because rename cannot cross file systems. A leftover from an interrupted write is
// removed first.
Esito<void> scrivi(const fs::path& p, std::string_view testo, bool privato) {
    fs::path tmp = p;
    tmp.replace_extension(".tmp");
    ::unlink(tmp.c_str());
    // O_EXCL insists on a file created by this call, and the mode given to open applies only on
    // creation. A private key is thus never readable by others, not even while it is being
    // written.
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, privato ? 0600 : 0666);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", tmp.string(), errno_testo(errno)));
    std::size_t fatto = 0;
    while (fatto < testo.size()) {
        const ssize_t n = ::write(fd, testo.data() + fatto, testo.size() - fatto);
        if (n < 0 && errno == EINTR) continue;
        // A write that makes no progress is treated as an I/O error; otherwise the loop could spin
        // forever.
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(errno_testo(e));
        }
        fatto += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a power cut could leave the final name
    // pointing at an empty or partial file.
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(errno_testo(e));
    }
    if (::close(fd) != 0) return std::unexpected(errno_testo(errno));
    if (::rename(tmp.c_str(), p.c_str()) != 0)
        return std::unexpected(fmt::format("{}: {}", p.string(), errno_testo(errno)));
    // The rename itself reaches the disk with the directory.
    const int dfd = ::open(p.parent_path().empty() ? "." : p.parent_path().c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failures are ignored from here on, since the new content is already in place under its name.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// Brings a file to mode 0600 exactly. The mask 07777 drops the file type bits from the comparison,
// and chmod is skipped when nothing would change. A missing file is an error.
Esito<void> stringi(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(errno_testo(errno));
    if ((st.st_mode & 07777) == 0600) return {};
    if (::chmod(p.c_str(), 0600) != 0) return std::unexpected(errno_testo(errno));
    return {};
}

// ---- Making certificates ------------------------------------------------------------------------

namespace dettaglio {

// From the UTC midnight of the day before to `giorni` days after today's midnight, so a device
// whose clock is a little behind already accepts the certificate. For `now` 1,000,000 and 800
// days: today is 950,400, the start 864,000 and the end 70,070,400, a span of 801 days.
std::pair<std::int64_t, std::int64_t> validita(std::int64_t now, int giorni) {
    const std::int64_t oggi = mezzanotte(now);
    return {oggi - 86400, oggi + static_cast<std::int64_t>(giorni) * 86400};
}

// The start is fixed instead of following `now`, so the authority is already valid at any time the
// clock guard accepts, even if the clock is later set back. The end is 3650 days after the
// midnight of `now`, or of the start when `now` is earlier.
std::pair<std::int64_t, std::int64_t> validita_radice(std::int64_t now) {
    const std::int64_t inizio = inizio_sicuro();
    return {inizio, mezzanotte(std::max(now, inizio)) + 3650LL * 86400};
}

Esito<std::pair<std::string, std::string>> crea_radice_con(std::int64_t inizio, std::int64_t fine) {
    ERR_clear_error();
    auto k = nuova_chiave();
    if (!k) return std::unexpected(k.error());
    auto x = base(inizio, fine, k->get());
    if (!x) return std::unexpected(x.error());
    X509_NAME* n = X509_get_subject_name(x->get());
    if (auto e = nome(n, "CN", "quorvi Bravon"); !e) return std::unexpected(e.error());
    if (auto e = nome(n, "O", "quorvi"); !e) return std::unexpected(e.error());
    // Issuer and subject are the same name because the authority signs itself.
    if (X509_set_issuer_name(x->get(), n) != 1) return std::unexpected(errore_ssl());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is its own issuer and subject here. The key identifier is a hash of its
    // public key, so base must have set that key before the extensions are built.
    X509V3_set_ctx(&ctx, x->get(), x->get(), nullptr, nullptr, 0);
    // The path length of 0 lets this authority sign server certificates but no further
    // authorities. The name constraints bound what it can vouch for: a certificate naming an
    // address outside the listed ranges, or a DNS name not under localhost, fails verification and
    // therefore copre.
    for (auto [nid, valore] : std::initializer_list<std::pair<int, std::string>>{
             {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
             {NID_key_usage, "critical,keyCertSign,cRLSign"},
             {NID_name_constraints,
              "critical,permitted;IP:10.0.0.0/255.0.0.0,permitted;IP:172.16.0.0/255.240.0.0,"
              "permitted;IP:192.168.0.0/255.255.0.0,permitted;IP:127.0.0.0/255.0.0.0,"
              "permitted;DNS:localhost"},
             {NID_subject_key_identifier, "hash"}})
        if (auto e = estensione(x->get(), &ctx, nid, valore); !e) return std::unexpected(e.error());
    // Signing comes last because the signature covers the names, dates and extensions; a later
    // change would invalidate it. X509_sign returns the signature's size, so 0 or less is a
    // failure.
    if (X509_sign(x->get(), k->get(), EVP_sha256()) <= 0) return std::unexpected(errore_ssl());
    auto cp = pem_x509(x->get());
    if (!cp) return std::unexpected(cp.error());
    auto kp = pem_chiave(k->get());
    if (!kp) return std::unexpected(kp.error());
    return std::pair{std::move(*cp), std::move(*kp)};
}

Esito<std::pair<std::string, std::string>> crea_foglia_con(const std::vector<Ip>& indirizzi,
                                                           std::string_view radice_pem,
                                                           std::string_view radice_chiave_pem,
                                                           std::int64_t inizio, std::int64_t fine) {
    ERR_clear_error();
    auto ck = leggi_chiave(radice_chiave_pem);
    if (!ck) return std::unexpected("chiave della radice illeggibile: " + ck.error());
    auto ca = leggi_x509(radice_pem);
    if (!ca) return std::unexpected("radice illeggibile: " + ca.error());
    // Checked before signing: with a key that does not belong to the authority the signature would
    // still be produced, but no client could verify it.
    if (EVP_PKEY_eq(X509_get0_pubkey(ca->get()), ck->get()) != 1) {
        ERR_clear_error();
        return std::unexpected(std::string("radice illeggibile: la chiave non corrisponde"));
    }
    auto k = nuova_chiave();
    if (!k) return std::unexpected(k.error());
    auto x = base(inizio, fine, k->get());
    if (!x) return std::unexpected(x.error());
    X509_NAME* n = X509_get_subject_name(x->get());
    if (auto e = nome(n, "CN", "quorvi Bravon - ingressi"); !e) return std::unexpected(e.error());
    // The issuer must equal the authority's subject exactly, since verification finds the issuer
    // by that name.
    if (X509_set_issuer_name(x->get(), X509_get_subject_name(ca->get())) != 1)
        return std::unexpected(errore_ssl());
    // Subject alternative names: localhost, 127.0.0.1, then the addresses (first kept).
    std::vector<std::string> testi{"localhost", "127.0.0.1"};
    for (const auto& ip : indirizzi) {
        const std::string t = ip.text();
        if (std::find(testi.begin(), testi.end(), t) == testi.end()) testi.push_back(t);
    }
    std::string san;
    // Text that parses as an address gets the IP prefix and the rest DNS, because clients match
    // the two kinds separately. With no further addresses the result is
    // DNS:localhost,IP:127.0.0.1.
    for (const auto& t : testi) {
        if (!san.empty()) san += ",";
        san += (Ip::parse(t) ? "IP:" : "DNS:") + t;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer is now the authority, from which the authority key identifier is copied; with
    // keyid:always the extension fails if the authority has no subject key identifier, which
    // crea_radice_con adds.
    X509V3_set_ctx(&ctx, ca->get(), x->get(), nullptr, nullptr, 0);
    for (auto [nid, valore] : std::initializer_list<std::pair<int, std::string>>{
             {NID_basic_constraints, "critical,CA:FALSE"},
             {NID_key_usage, "critical,digitalSignature"},
             {NID_ext_key_usage, "serverAuth"},
             {NID_subject_key_identifier, "hash"},
             {NID_authority_key_identifier, "keyid:always"},
             {NID_subject_alt_name, san}})
        if (auto e = estensione(x->get(), &ctx, nid, valore); !e) return std::unexpected(e.error());
    // Signed with the authority's key `ck`, while the certificate carries the public half of the
    // new key `k`.
    if (X509_sign(x->get(), ck->get(), EVP_sha256()) <= 0) return std::unexpected(errore_ssl());
    auto cp = pem_x509(x->get());
    if (!cp) return std::unexpected(cp.error());
    auto kp = pem_chiave(k->get());
    if (!kp) return std::unexpected(kp.error());
    return std::pair{std::move(*cp), std::move(*kp)};
}

}  // namespace dettaglio

Esito<std::pair<std::string, std::string>> crea_radice(std::int64_t now) {
    const auto [a, b] = dettaglio::validita_radice(now);
    return dettaglio::crea_radice_con(a, b);
}

Esito<std::pair<std::string, std::string>> crea_foglia(const std::vector<Ip>& indirizzi,
                                                       std::string_view radice_pem,
                                                       std::string_view radice_chiave_pem,
                                                       std::int64_t now) {
    // 800 days plus the day before make a span of 801, under the 825-day limit that carica_o_crea
    // applies to a stored certificate. Raising this number past 824 would have every load discard
    // the certificate it had just made.
    const auto [a, b] = dettaglio::validita(now, 800);
    return dettaglio::crea_foglia_con(indirizzi, radice_pem, radice_chiave_pem, a, b);
}

// ---- The operations -----------------------------------------------------------------------------

Esito<Certificati> carica_o_crea(const fs::path& dir) {
    return carica_o_crea(dir, ip_correnti(server::Ambiente::sistema()), adesso());
}

Esito<Certificati> carica_o_crea(const fs::path& dir, const std::vector<Ip>& correnti,
                                 std::int64_t now) {
    // Must come before radice, which writes to disk: with a clock that is behind, only
    // certificates already stored may be used.
    if (now < inizio_sicuro()) return tieni_con_orologio_indietro(dir, now);
    auto r = radice(dir, now);
    if (!r) return std::unexpected(r.error());
    const auto& [ca, nuova] = *r;
    if (!nuova) {
        auto cert = leggi_file(in(dir, CERT));
        auto key = leggi_file(in(dir, CHIAVE));
        auto radice_dati = dati(ca.first);
        // A read error on the server's two files is not returned here, unlike in
        // tieni_con_orologio_indietro; like an absent file, it leads to a new pair.
        if (cert && key && *cert && *key && radice_dati) {
            // To be reused, the certificate must have started, have more than 30 days left and
            // span at most 825 days (71,280,000 seconds). One made for 800 days is therefore
            // replaced from day 770 on, or sooner when the computer gains an address it does not
            // name.
            auto d = dati(**cert);
            // The names and the chain at a moment the authority is valid: one that starts after
            // `now` (made, under an earlier rule, while the clock was ahead) fails every leaf at
            // `now`, and a new one at every start would fit no better.
            if (d && d->uso_server && d->inizio <= now && d->fine > now + 2'592'000 &&
                d->fine - d->inizio < 71'280'001 && coppia(**cert, **key) &&
                copre(**cert, ca.first, correnti, std::max(now, radice_dati->inizio))) {
                if (auto s = stringi(in(dir, CHIAVE)); !s) return std::unexpected(s.error());
                return Certificati{ca.first, **cert, **key};
            }
        }
    }
    return nuova_foglia(dir, correnti, ca, now);
}

// Gives the authority's certificate without its key, or nothing when the stored pair is unusable.
// It only reads: no directory, file or mode is changed.
Esito<std::optional<std::string>> radice_valida(const fs::path& dir) {
    auto r = leggi_radice(dir, adesso());
    if (!r) return std::unexpected(r.error());
    if (!r->valida) return std::optional<std::string>{};
    return r->certificato;
}

Esito<Certificati> rigenera(const fs::path& dir) {
    return rigenera(dir, ip_correnti(server::Ambiente::sistema()), adesso());
}

// Replaces the server certificate even when the stored one is still good. The authority is kept if
// usable, so devices that already trust it need no change.
Esito<Certificati> rigenera(const fs::path& dir, const std::vector<Ip>& correnti,
                            std::int64_t now) {
    if (now < inizio_sicuro()) return std::unexpected(orologio_indietro(now));
    auto r = radice(dir, now);
    if (!r) return std::unexpected(r.error());
    return nuova_foglia(dir, correnti, r->first, now);
}

Esito<Certificati> rigenera_radice(const fs::path& dir) {
    return rigenera_radice(dir, ip_correnti(server::Ambiente::sistema()), adesso());
}

// Replaces the authority too, even a usable one, so every device must be given the new root before
// it accepts the server again. The directory is created here because sostituisci_radice, unlike
// radice, expects it to exist.
Esito<Certificati> rigenera_radice(const fs::path& dir, const std::vector<Ip>& correnti,
                                   std::int64_t now) {
    if (now < inizio_sicuro()) return std::unexpected(orologio_indietro(now));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto ca = sostituisci_radice(dir, now);
    if (!ca) return std::unexpected(ca.error());
    return nuova_foglia(dir, correnti, *ca, now);
}

}  // namespace ingressi::certificato
