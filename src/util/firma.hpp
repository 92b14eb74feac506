#pragma once
// Fingerprints of certificates and the pieces of signed device requests shared by the entrance
// server and the workstation client.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace util {

// SHA-256 of a certificate's DER bytes as 32 upper-case hexadecimal pairs joined by ":"
// (95 characters). Cannot fail.
std::string impronta_der(std::span<const std::uint8_t> der);

// The text a device signs: method, path (without query), the "X-QV-Time" text, the "X-QV-Seq"
// text and the lower-case hexadecimal SHA-256 of the body as it travels (compressed when it is),
// joined by line feeds, none at the end.
std::string testo_firmato(std::string_view metodo, std::string_view percorso,
                          std::string_view tempo, std::string_view seq,
                          std::span<const std::uint8_t> corpo);

// HMAC-SHA256 of the signing text, keyed with the secret decoded from hexadecimal, as 64
// lower-case hexadecimal characters. A secret that does not decode (odd length, a character
// that is not hexadecimal) signs with the empty key: a signature no server accepts.
std::string firma(std::string_view segreto, std::string_view metodo, std::string_view percorso,
                  std::string_view tempo, std::uint64_t seq, std::span<const std::uint8_t> corpo);

}  // namespace util
