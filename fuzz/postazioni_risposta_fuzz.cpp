// The workstation client's reply reader (scambia over riga) and the classification of what it
// read. Input: one byte giving the size of the pieces the stream hands out, then the main's
// bytes. Reading the same bytes in pieces of any size, or parsing the body while it arrives,
// gives the same reply or the same failure; a reply's body stays within its bound; the
// classification only yields a value for status 200, a main-only refusal only for 403, and
// otherwise a "postazione/" code with a message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "postazioni/scambio.hpp"

namespace postazioni_risposta_fuzz {

using namespace postazioni::cliente;

inline std::string descrivi(const std::expected<RispostaHttp, std::string>& r) {
    if (!r) return "!" + r.error();
    return std::to_string(r->stato) + (r->chiudi ? " chiudi " : " tieni ") + r->corpo;
}

inline std::string un_caso(std::string_view input) {
    if (input.empty()) return {};
    const std::size_t pezzo = static_cast<unsigned char>(input[0]) % 64 + 1;
    const std::string dati(input.substr(1));
    try {
        FlussoMemoria a(dati, pezzo), b(dati, 1 << 16);
        const auto ra = scambia(a, "", "");
        const auto rb = scambia(b, "", "");
        if (descrivi(ra) != descrivi(rb)) return "the reply depends on how the bytes arrive";
        // Parsed while it arrives, with long texts set apart at small sizes: the same reply, or
        // the same failure, as reading it whole and parsing it then.
        FlussoMemoria c(dati, pezzo);
        const auto rc = scambia_valore(
            c, "", "",
            Soglie{1 + pezzo % 5, 1 + pezzo % 7, pezzo % 2 ? std::size_t{0} : std::size_t{65536}});
        if (ra.has_value() != rc.has_value()) return "the streamed reader decides otherwise";
        if (!ra && ra.error() != rc.error()) return "the streamed reader fails otherwise";
        if (ra) {
            const RispostaLetta atteso = analizza(ra->corpo);
            if (rc->stato != ra->stato || rc->chiudi != ra->chiudi || rc->json != atteso.json ||
                rc->profondo != atteso.profondo || rc->valore != atteso.valore)
                return "the streamed reader reads another value";
        }
        if (!ra) return {};
        if (ra->corpo.size() > CORPO_MASSIMO) return "body beyond its bound";
        const Esito e = classifica(ra->stato, ra->corpo);
        if (std::holds_alternative<Valido>(e) && ra->stato != 200) return "a value without 200";
        if (const auto* s = std::get_if<SoloPrincipale>(&e)) {
            if (ra->stato != 403 || s->errore.code != "postazione/solo-principale")
                return "a main-only refusal out of place";
        }
        if (const auto* no = std::get_if<Respinta>(&e)) {
            if (!((ra->stato == 413 && no->errore.code == "postazione/troppo-grande") ||
                  (ra->stato == 429 && no->errore.code == "postazione/troppe-richieste")))
                return "a refusal before running out of place";
        }
        if (const auto* no = std::get_if<Rifiuto>(&e)) {
            if (!no->errore.code.starts_with("postazione/") || no->errore.message.empty())
                return "a refusal without its code";
            if (no->versione && no->errore.code != "postazione/versione")
                return "a version on another refusal";
        }
        return {};
    } catch (...) {
        return "exception";
    }
}

}  // namespace postazioni_risposta_fuzz

#ifndef QV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!postazioni_risposta_fuzz::un_caso({reinterpret_cast<const char*>(data), size}).empty())
        std::abort();
    return 0;
}
#endif
