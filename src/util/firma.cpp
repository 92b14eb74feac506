/*
 * Signs a request in two steps: firma has testo_firmato join the fields with the body's hash, then
 * computes an HMAC over that text.
 */
#include "util/firma.hpp"

#include <fmt/format.h>

#include "util/crypto.hpp"

namespace util {

std::string impronta_der(std::span<const std::uint8_t> der) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const Digest d = sha256(der);
    std::string out;
    // 32 bytes give 64 digits and 31 colons, 95 in all.
    out.reserve(95);
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (i) out.push_back(':');
        // High half first: 0xA7 gives "A", then "7".
        out.push_back(digits[d[i] >> 4]);
        out.push_back(digits[d[i] & 15]);
    }
    return out;
}

std::string testo_firmato(std::string_view metodo, std::string_view percorso,
                          std::string_view tempo, std::string_view seq,
                          std::span<const std::uint8_t> corpo) {
    // Only the body's hash enters, so line feeds inside the body add no lines.
    return fmt::format("{}\n{}\n{}\n{}\n{}", metodo, percorso, tempo, seq,
                       hex_lower(sha256(corpo)));
}

std::string firma(std::string_view segreto, std::string_view metodo, std::string_view percorso,
                  std::string_view tempo, std::uint64_t seq, std::span<const std::uint8_t> corpo) {
    const Bytes chiave = hex_decode(segreto).value_or(Bytes{});
    // The number is signed as unpadded decimal: 7 becomes "7".
    const std::string testo = testo_firmato(metodo, percorso, tempo, std::to_string(seq), corpo);
    return hex_lower(hmac_sha256(chiave, as_bytes(testo)));
}

}  // namespace util
