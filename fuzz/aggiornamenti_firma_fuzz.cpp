// minisign signature files and key settings through their readers. A signature file that reads
// must be refused by the check against an unrelated key and hash; nothing may throw or crash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aggiornamenti/firma.hpp"

namespace aggiornamenti_firma_fuzz {

// What went wrong with one input, or an empty text.
inline std::string one_signature(std::string_view text) {
    (void)aggiornamenti::leggi_chiave(text);
    auto f = aggiornamenti::leggi_firma(text);
    if (!f) return f.error().empty() ? "refusal without a reason" : "";
    aggiornamenti::ChiavePubblica key;
    key.id = f->id;  // the same id, so the signatures themselves are checked
    key.chiave.fill(0x42);
    std::array<std::uint8_t, 64> hash{};
    if (aggiornamenti::verifica(key, *f, hash)) return "a signature verified against a made-up key";
    return {};
}

}  // namespace aggiornamenti_firma_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!aggiornamenti_firma_fuzz::one_signature({reinterpret_cast<const char*>(data), size})
             .empty())
        std::abort();
    return 0;
}
#endif
