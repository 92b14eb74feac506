#pragma once
// Work on data that arrives in pieces (OpenSSL 3): SHA-256 of a stream, PBKDF2-SHA256 key
// derivation, AES-256-GCM encryption and decryption of a stream with the 128-bit tag after the
// ciphertext, and standard base64 (with padding) written and read piece by piece.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/crypto.hpp"

namespace util::cifra {

// SHA-256 of every piece given, in order.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void aggiungi(std::span<const std::uint8_t> dati);
    void aggiungi(std::string_view s) { aggiungi(as_bytes(s)); }
    // The digest of everything given; the object is spent afterwards.
    Digest fine();

  private:
    struct Stato;
    std::unique_ptr<Stato> s_;
};

// PBKDF2-HMAC-SHA256 of the passphrase's bytes: a key of 32 bytes; nullopt when OpenSSL refuses
// (an iteration count below 1).
std::optional<std::array<std::uint8_t, 32>> pbkdf2_sha256(std::span<const std::uint8_t> frase,
                                                          std::span<const std::uint8_t> sale,
                                                          std::uint32_t iterazioni);

inline constexpr std::size_t TAG_GCM = 16;

// AES-256-GCM over a stream, without additional data; the IV may have any length from 1 byte.
// Encrypting: every piece of plaintext gives the same number of ciphertext bytes; `fine` gives the
// 16 bytes of the tag, which follow the ciphertext. Decrypting: the input is ciphertext followed by
// the tag, in pieces cut anywhere; the last 16 bytes are held back, and `fine` answers whether they
// are the tag of everything before. Plaintext comes out before that answer: nothing may be kept
// of it until `fine` has said true.
class AesGcm {
  public:
    enum class Verso { cifra, decifra };
    // Nullopt when OpenSSL refuses the key or the IV (an empty IV).
    static std::optional<AesGcm> crea(Verso verso, std::span<const std::uint8_t, 32> chiave,
                                      std::span<const std::uint8_t> iv);
    AesGcm(AesGcm&&) noexcept;
    AesGcm& operator=(AesGcm&&) noexcept;
    ~AesGcm();

    // The output of these input bytes (appended to `uscita`).
    void aggiungi(std::span<const std::uint8_t> dati, std::string& uscita);
    // Encrypting: appends the tag to `uscita` and answers true. Decrypting: true when the held
    // bytes are the tag of the ciphertext (false too when fewer than 16 bytes came).
    bool fine(std::string& uscita);

  private:
    AesGcm();
    struct Stato;
    std::unique_ptr<Stato> s_;
};

// Standard base64 written piece by piece: the text of all pieces together is base64_encode of
// all the bytes together.
class Base64Scrittore {
  public:
    void aggiungi(std::span<const std::uint8_t> dati, std::string& uscita);
    void fine(std::string& uscita);

  private:
    std::array<std::uint8_t, 3> resto_{};
    std::size_t n_ = 0;
};

// Strict standard base64 read piece by piece: the same texts as base64_decode accepts (padding
// only at the very end, nothing else but the alphabet), cut anywhere.
class Base64Lettore {
  public:
    // False at the first character that cannot be there (the reader is spent).
    bool aggiungi(std::string_view testo, std::string& uscita);
    // False when the text ended in the middle of a group.
    bool fine() const;

  private:
    std::array<int, 4> gruppo_{};
    std::size_t n_ = 0;
    bool chiuso_ = false;  // a group with padding was read: nothing may follow
    bool guasto_ = false;
};

// The bytes of a text read as the web platform's atob reads it: ASCII white space (space, tab,
// line feed, form feed, carriage return) is dropped; then a length that is a multiple of four may
// end in one or two "="; a remaining length of 1 modulo 4, or any other character, is refused.
std::optional<Bytes> base64_come_atob(std::string_view testo);

}  // namespace util::cifra
