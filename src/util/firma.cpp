#include "util/firma.hpp"

#include "util/crypto.hpp"

namespace util {

std::string impronta_der(std::span<const std::uint8_t> der) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const Digest d = sha256(der);
    std::string out;
    out.reserve(95);
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (i) out.push_back(':');
        out.push_back(digits[d[i] >> 4]);
        out.push_back(digits[d[i] & 15]);
    }
    return out;
}

}  // namespace util
