// The five body readers of the main workstation's routes. Input: one byte choosing the reader,
// then the body. A reader never throws; a body that reads strictly also reads as its header view
// with the same version and schema pair (so a readable body never meets the fallback's answers).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingressi/postazioni.hpp"

namespace ingressi_postazioni_fuzz {

using namespace ingressi::postazioni;

inline std::string un_caso(std::string_view input) {
    if (input.empty()) return {};
    const auto corpo = input.substr(1);
    try {
        switch (static_cast<unsigned char>(input[0]) % 5) {
            case 0: {
                auto b = leggi_abbina(corpo);
                if (!b) return {};
                auto t = leggi_testata_abbina(corpo);
                if (!t || t->codice != b->codice || t->versione != b->versione ||
                    t->schema != Schema(b->schema))
                    return "pairing body without its header view";
                return {};
            }
            case 1:
                (void)leggi_testata_abbina(corpo);
                return {};
            case 2: {
                auto b = leggi_ping(corpo);
                if (!b) return {};
                auto t = leggi_testata(corpo);
                if (!t || t->versione != b->versione || t->schema != Schema(b->schema))
                    return "ping body without its header view";
                return {};
            }
            case 3:
                (void)leggi_testata(corpo);
                return {};
            default: {
                auto b = leggi_chiamata(corpo);
                if (!b) return {};
                auto t = leggi_testata(corpo);
                if (!t || t->versione != b->versione || t->schema != Schema(b->schema))
                    return "call body without its header view";
                // The call read back from its canonical text is the same call.
                auto again = ::postazioni::chiamata::Chiamata::leggi(b->chiamata.scrivi());
                if (!again || !(*again == b->chiamata)) return "call does not read back";
                return {};
            }
        }
    } catch (...) {
        return "exception";
    }
}

}  // namespace ingressi_postazioni_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ingressi_postazioni_fuzz::un_caso({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
