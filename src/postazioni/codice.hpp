#pragma once
// The pairing code: everything a secondary workstation needs to find and trust its main, as one
// text to copy. "qvpost1." followed by the compact JSON payload (members in the order h, p, c, f)
// in URL-safe base64 without padding: plain ASCII, no "=", "+", "/" or white space.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/errore.hpp"

namespace postazioni::codice {

inline constexpr std::string_view PREFISSO = "qvpost1.";

struct CodiceCollegamento {
    std::vector<std::string> h;  // the main's IPv4 addresses, dotted, in the order to try them
    std::uint16_t p = 0;         // its entrance server's port
    std::string c;               // the pairing window's one-time code, 32 lower-case hex
    std::string f;               // SHA-256 of the main's root certificate, "AB:CD:..."

    bool operator==(const CodiceCollegamento&) const = default;
};

// The pairing code text of `k`. Cannot fail.
std::string codifica(const CodiceCollegamento& k);

// "postazione/codice-non-valido" with "codice di collegamento non valido: " + `parola`.
util::Errore non_valido(std::string_view parola);

// A fingerprint's form: not empty, every piece between ":" exactly two of 0-9 or A-F.
bool impronta_ben_fatta(std::string_view testo);

// The payload of a code as typed or pasted. Every white-space character (ASCII and Unicode) is
// dropped wherever it stands, then, the first failure deciding: the prefix ("prefisso"), the
// unpadded URL-safe base64 ("base64"), one JSON object with h (array of texts), p (0-65535),
// c and f (texts), each exactly once ("contenuto"), h not empty and all dotted IPv4
// ("indirizzi"), p not 0 ("porta"), c 32 lower-case hex ("codice"), f a fingerprint
// ("impronta").
std::expected<CodiceCollegamento, util::Errore> decodifica(std::string_view testo);

}  // namespace postazioni::codice
