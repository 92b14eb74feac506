#pragma once
// The pairing code: everything a secondary workstation needs to find and trust its main, as one
// text to copy. "qvpost1." followed by the compact JSON payload (members in the order h, p, c, f)
// in URL-safe base64 without padding: plain ASCII, no "=", "+", "/" or white space.

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace postazioni::codice
