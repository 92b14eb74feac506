/*
 * Reads minisign keys and signature files and checks a package against them. leggi_chiave and
 * leggi_firma turn text into fixed-size fields, Blake2b512 hashes the package piece by piece, and
 * verifica takes the three results and checks both Ed25519 signatures. verifica proves that the
 * comment was signed but does not look at its meaning: comparing it with commento_atteso is a
 * separate step.
 */
#include "aggiornamenti/firma.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "util/crypto.hpp"

namespace aggiornamenti {

namespace {

// The lines of a small text file; "\r\n" ends a line too, a last line without "\n" counts.
std::vector<std::string_view> righe(std::string_view testo) {
    // The lines are views into testo, so the buffer behind it must outlive them. Empty text gives
    // no lines, "a\n" gives one, and "a\n\n" gives two, the second empty.
    std::vector<std::string_view> out;
    while (!testo.empty()) {
        std::size_t fine = testo.find('\n');
        std::string_view riga = testo.substr(0, fine);
        if (!riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
        out.push_back(riga);
        if (fine == std::string_view::npos) break;
        testo.remove_prefix(fine + 1);
    }
    return out;
}

constexpr std::string_view NON_FIDATO = "untrusted comment:";
constexpr std::string_view FIDATO = "trusted comment: ";

// Ed25519 hashes the message itself, so OpenSSL gets a null digest and the whole message in a
// single call. Only a return of 1 means a valid signature; 0 and negative values both count as
// failure.
bool verifica_ed25519(std::span<const std::uint8_t, 32> chiave, std::span<const std::uint8_t> firma,
                      std::span<const std::uint8_t> messaggio) {
    EVP_PKEY* pkey =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, chiave.data(), chiave.size());
    if (pkey == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(ctx, firma.data(), firma.size(), messaggio.data(), messaggio.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

}  // namespace

std::expected<ChiavePubblica, std::string> leggi_chiave(std::string_view base64_del_file) {
    auto file = util::base64_decode(base64_del_file);
    if (!file) return std::unexpected(std::string("chiave pubblica non in base64"));
    // testo and the lines cut from it point into file's bytes, so file has to stay alive until
    // r[1] is decoded.
    std::string_view testo(reinterpret_cast<const char*>(file->data()), file->size());
    auto r = righe(testo);
    if (r.size() < 2 || !r[0].starts_with(NON_FIDATO))
        return std::unexpected(std::string("file della chiave pubblica non valido"));
    auto dati = util::base64_decode(r[1]);
    // 42 bytes are 2 letters, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
    if (!dati || dati->size() != 42 || (*dati)[0] != 'E' || (*dati)[1] != 'd')
        return std::unexpected(std::string("chiave pubblica non valida"));
    ChiavePubblica k;
    std::copy_n(dati->begin() + 2, 8, k.id.begin());
    std::copy_n(dati->begin() + 10, 32, k.chiave.begin());
    return k;
}

std::expected<FileFirma, std::string> leggi_firma(std::string_view testo) {
    auto r = righe(testo);
    if (r.size() < 4 || !r[0].starts_with(NON_FIDATO) || !r[2].starts_with(FIDATO))
        return std::unexpected(std::string("file della firma non valido"));
    // Blank lines at the end are tolerated; text after the fourth line is not.
    for (std::size_t i = 4; i < r.size(); ++i)
        if (!r[i].empty()) return std::unexpected(std::string("file della firma non valido"));
    auto sig = util::base64_decode(r[1]);
    if (!sig || sig->size() != 74) return std::unexpected(std::string("firma non valida"));
    // A legacy signature is also 74 bytes long (2 + 8 + 64), so only the case of the second letter
    // tells the two types apart.
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
        return std::unexpected(std::string("firma del vecchio tipo non accettata"));
    if ((*sig)[0] != 'E' || (*sig)[1] != 'D')
        return std::unexpected(std::string("algoritmo della firma sconosciuto"));
    auto globale = util::base64_decode(r[3]);
    if (!globale || globale->size() != 64)
        return std::unexpected(std::string("firma globale non valida"));
    FileFirma f;
    std::copy_n(sig->begin() + 2, 8, f.id.begin());
    std::copy_n(sig->begin() + 10, 64, f.firma.begin());
    f.commento = std::string(r[2].substr(FIDATO.size()));
    std::copy_n(globale->begin(), 64, f.firma_globale.begin());
    return f;
}

std::string_view nome_file(std::string_view url) {
    // The query goes first, because it may hold slashes of its own: "p/a.zip?x=/b" becomes
    // "p/a.zip" and then "a.zip". An address ending in "/" gives an empty name.
    url = url.substr(0, url.find_first_of("?#"));
    const auto barra = url.rfind('/');
    return barra == std::string_view::npos ? url : url.substr(barra + 1);
}

std::string commento_atteso(std::string_view versione, std::string_view piattaforma,
                            std::string_view url) {
    std::string out = "versione:";
    out += versione;
    out += "\tpiattaforma:";
    out += piattaforma;
    out += "\tfile:";
    out += nome_file(url);
    return out;
}

// ok is true only while the context can take more data. A failed step clears it and nothing sets
// it again.
struct Blake2b512::Stato {
    EVP_MD_CTX* ctx = nullptr;
    bool ok = false;
};

Blake2b512::Blake2b512() : s_(std::make_unique<Stato>()) {
    s_->ctx = EVP_MD_CTX_new();
    s_->ok = s_->ctx != nullptr && EVP_DigestInit_ex(s_->ctx, EVP_blake2b512(), nullptr) == 1;
}

Blake2b512::~Blake2b512() {
    EVP_MD_CTX_free(s_->ctx);
}

// A failure sticks: later pieces are ignored and fine() reports it. An empty piece leaves the hash
// as it was.
bool Blake2b512::aggiungi(std::span<const std::uint8_t> dati) {
    if (s_->ok && !dati.empty()) s_->ok = EVP_DigestUpdate(s_->ctx, dati.data(), dati.size()) == 1;
    return s_->ok;
}

std::expected<std::array<std::uint8_t, 64>, std::string> Blake2b512::fine() {
    std::array<std::uint8_t, 64> out{};
    unsigned int n = 0;
    if (!s_->ok || EVP_DigestFinal_ex(s_->ctx, out.data(), &n) != 1 || n != out.size())
        return std::unexpected(std::string("impronta del pacchetto non calcolabile"));
    // A finished context takes no more data, so later calls of aggiungi or fine fail instead of
    // giving a wrong hash.
    s_->ok = false;
    return out;
}

std::expected<void, std::string> verifica(const ChiavePubblica& chiave, const FileFirma& firma,
                                          std::span<const std::uint8_t, 64> hash) {
    if (firma.id != chiave.id)
        return std::unexpected(std::string("il pacchetto è firmato con un'altra chiave"));
    if (!verifica_ed25519(chiave.chiave, firma.firma, hash))
        return std::unexpected(std::string("la firma del pacchetto non corrisponde"));
    // The second message is the 64 signature bytes with the comment right behind them: a 20-byte
    // comment makes 84 bytes. This ties the comment to this signature, so one taken from another
    // signature file fails.
    std::vector<std::uint8_t> globale(firma.firma.begin(), firma.firma.end());
    globale.insert(globale.end(), firma.commento.begin(), firma.commento.end());
    if (!verifica_ed25519(chiave.chiave, firma.firma_globale, globale))
        return std::unexpected(std::string("il commento firmato non corrisponde"));
    return {};
}

}  // namespace aggiornamenti
