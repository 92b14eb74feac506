// The pairing-code decoder on any text a user may paste. A refusal is
// "postazione/codice-non-valido" with one of the seven words; an accepted code keeps every rule
// of the payload and encodes back to a text that decodes to the same payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "postazioni/codice.hpp"

namespace postazioni_codice_fuzz {

using namespace postazioni::codice;

inline std::string un_caso(std::string_view input) {
    try {
        const auto r = decodifica(input);
        if (!r) {
            if (r.error().code != "postazione/codice-non-valido") return "another code";
            const std::string_view pre = "codice di collegamento non valido: ";
            const std::string& m = r.error().message;
            if (!m.starts_with(pre)) return "another message";
            const std::string parola = m.substr(pre.size());
            for (const char* w :
                 {"prefisso", "base64", "contenuto", "indirizzi", "porta", "codice", "impronta"})
                if (parola == w) return {};
            return "an unknown word";
        }
        if (r->h.empty() || r->p == 0 || r->c.size() != 32 || !impronta_ben_fatta(r->f))
            return "an accepted payload breaks a rule";
        const auto again = decodifica(codifica(*r));
        if (!again || !(*again == *r)) return "does not encode back";
        return {};
    } catch (...) {
        return "exception";
    }
}

}  // namespace postazioni_codice_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!postazioni_codice_fuzz::un_caso({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
