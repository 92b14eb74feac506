// The entrance server's request reader over an in-memory stream whose reads the input chops.
// Input: one byte for how the stream ends (closed, timed out, failed), then pieces, each a size
// byte (the piece is 1 + 16 x that byte long, cut short at the end of the input) and its bytes.
// Every outcome must be a request within the limits, one of the seven refusal statuses, or a
// silent close.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ingressi/lettura.hpp"

namespace ingressi_lettura_fuzz {

using namespace ingressi;
using namespace ingressi::http;

// What is wrong with the outcome for this input, or an empty text.
inline std::string una_lettura(std::string_view input) {
    if (input.empty()) return {};
    const auto fine = static_cast<FlussoMemoria::Fine>(static_cast<unsigned char>(input[0]) % 3);
    std::vector<std::string> pezzi;
    std::size_t pos = 1;
    while (pos < input.size()) {
        const std::size_t n = 1 + 16 * static_cast<unsigned char>(input[pos++]);
        pezzi.emplace_back(input.substr(pos, n));
        pos += pezzi.back().size();
    }
    FlussoMemoria f(std::move(pezzi), fine);
    auto r = leggi_richiesta(f, Tempi{}, std::chrono::steady_clock::now(), Ip::v4(127, 0, 0, 2));
    if (!r) {
        switch (r.error()) {
            case 0:
            case 400:
            case 408:
            case 413:
            case 415:
            case 431:
            case 501:
            case 505:
                return {};
            default:
                return "unexpected status " + std::to_string(r.error());
        }
    }
    const Richiesta& q = r->richiesta;
    const bool trasporto = trasporto_postazione(q.percorso);
    if (q.metodo.empty() || q.metodo.size() > 10 ||
        q.metodo.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
        return "bad method";
    if (q.percorso.empty() || q.percorso[0] != '/') return "bad path";
    if (q.percorso.size() + (q.query.empty() ? 0 : q.query.size() + 1) > DESTINAZIONE_MASSIMA)
        return "target too long";
    if (q.corpo.size() > (trasporto ? CORPO_TRASPORTO : CORPO_TABLET)) return "body too large";
    if ((q.gzip || q.accetta_gzip) && !trasporto) return "gzip off the transport routes";
    if (q.token && q.token->empty()) return "empty token";
    if (f.letti() > input.size()) return "read more than given";
    return {};
}

}  // namespace ingressi_lettura_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!ingressi_lettura_fuzz::una_lettura({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
