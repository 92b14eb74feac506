#pragma once
// minisign signatures, checked with OpenSSL alone.
//
// Public key (the updater's setting): base64 of the two-line key file, whose second line is the
// base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key.
// Signature file (.minisig): an untrusted comment line; the base64 of "ED", the key id and the
// Ed25519 signature of the BLAKE2b-512 hash of the file; the line "trusted comment: TEXT"; the
// base64 of the Ed25519 signature of the first signature's 64 bytes followed by TEXT. Legacy
// "Ed" signatures (over the whole file instead of its hash) are refused.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace aggiornamenti {

struct ChiavePubblica {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> chiave{};
};

struct FileFirma {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 64> firma{};
    std::string commento;  // the trusted comment's text
    std::array<std::uint8_t, 64> firma_globale{};
};

// The key setting (base64 of the key file); the reason when it does not read.
std::expected<ChiavePubblica, std::string> leggi_chiave(std::string_view base64_del_file);
// The text of a .minisig file; the reason when it does not read.
std::expected<FileFirma, std::string> leggi_firma(std::string_view testo);

// BLAKE2b-512 of bytes fed in pieces (a package hashed while it streams in).
class Blake2b512 {
  public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;
    bool aggiungi(std::span<const std::uint8_t> dati);
    bool aggiungi(std::string_view dati) {
        return aggiungi({reinterpret_cast<const std::uint8_t*>(dati.data()), dati.size()});
    }
    std::expected<std::array<std::uint8_t, 64>, std::string> fine();

  private:
    struct Stato;
    std::unique_ptr<Stato> s_;
};

// The trusted comment a package's signature must carry, binding it to what the feed offers:
// "versione:{version}", "piattaforma:{platform}" and "file:{name}", separated by one tab, where
// the name is the last segment of the package's address as the feed writes it (without query or
// fragment, not decoded). Signing: minisign -S -t "$(printf 'versione:%s\tpiattaforma:%s\tfile:%s'
// ...)". A signature is worth only the release it was made for: the same package offered under
// another version number or for another platform is refused.
std::string commento_atteso(std::string_view versione, std::string_view piattaforma,
                            std::string_view url);
// The last path segment of an address.
std::string_view nome_file(std::string_view url);

// Checks a prehashed signature of the file whose BLAKE2b-512 hash is `hash`: key id, the
// signature of the hash and the global signature over the trusted comment.
std::expected<void, std::string> verifica(const ChiavePubblica& chiave, const FileFirma& firma,
                                          std::span<const std::uint8_t, 64> hash);

}  // namespace aggiornamenti
