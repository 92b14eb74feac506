// The header check of signed device requests and the three tablet body readers.
// Input: one byte choosing the reader, then its text. For the header check the text is split at
// line feeds into the token, "X-QV-Time", "X-QV-Seq" and "X-QV-Signature" (missing lines leave the
// header out). An accepted header set must keep to its rules; a refusal is always a charged 401;
// a reader never throws and answers a value or a failure.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ingressi/autentica.hpp"
#include "ingressi/tablet.hpp"

namespace ingressi_firmate_fuzz {

using namespace ingressi;
using namespace ingressi::server;

inline std::string intestazioni(std::string_view testo) {
    std::vector<std::string> righe;
    std::size_t pos = 0;
    while (pos <= testo.size() && righe.size() < 4) {
        const auto fine = testo.find('\n', pos);
        const auto n = fine == std::string_view::npos ? testo.size() - pos : fine - pos;
        righe.emplace_back(testo.substr(pos, n));
        if (fine == std::string_view::npos) break;
        pos = fine + 1;
    }
    Richiesta r;
    if (!righe.empty()) r.token = righe[0];
    if (righe.size() == 4) r.firma = Firma{righe[1], righe[2], righe[3]};
    auto h = leggi_intestazioni(r);
    if (!h) {
        if (h.error().risposta.stato != 401 || !h.error().conta) return "refusal not a charged 401";
        return {};
    }
    if (h->token.empty() || h->token.size() > TOKEN_MASSIMO) return "token length";
    if (h->seq <= 0 || std::to_string(h->seq) != r.firma->seq) return "sequence";
    if (testo_locale(h->tempo) != r.firma->tempo) return "time";
    return {};
}

inline std::string un_caso(std::string_view input) {
    if (input.empty()) return {};
    const auto testo = input.substr(1);
    try {
        switch (static_cast<unsigned char>(input[0]) % 4) {
            case 0:
                return intestazioni(testo);
            case 1:
                (void)leggi_abbina(testo);
                return {};
            case 2: {
                (void)leggi_visita(testo);
                return {};
            }
            default: {
                auto l = leggi_lotto(testo);
                if (l)
                    for (const auto& v : l->items)
                        if (v.device_at.size() > testo.size()) return "item longer than input";
                return {};
            }
        }
    } catch (...) {
        return "exception";
    }
}

}  // namespace ingressi_firmate_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ingressi_firmate_fuzz::un_caso({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
