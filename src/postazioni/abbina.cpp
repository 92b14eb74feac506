/*
 * Carries one pairing from the code to a filled configuration: local checks, connection, a single
 * request, then the reading of the reply. Each failing step returns its own error at once, so
 * later steps rely on what earlier ones established. The connection object is needed after the
 * exchange too, because it tells which of the code's addresses answered. Nothing is saved here;
 * the caller receives the configuration by value.
 */
#include "postazioni/abbina.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crm/devices.hpp"
#include "platform/platform.hpp"
#include "util/crypto.hpp"
#include "util/firma.hpp"

namespace postazioni::cliente {

namespace {

// Turns the platform error into its text, so that the result has the same type as the one from
// opzioni.macchina.
std::expected<std::string, std::string> macchina_di_sistema() {
    auto h = platform::machine_id_hash(CHIAVE_MACCHINA);
    if (!h) return std::unexpected(h.error().text());
    return *h;
}

}  // namespace

std::expected<config::ConfigPostazione, util::Errore> abbina(
    const codice::CodiceCollegamento& codice, std::string_view nome, const OpzioniAbbina& opzioni) {
    // From here on *valido is used rather than `nome`, so the main and the saved configuration get
    // the same form of the name.
    auto valido = crm::devices::valid_name(nome);
    if (!valido)
        return std::unexpected(errore("crm/invalid-input", "nome della postazione non valido"));
    auto macchina = opzioni.macchina ? opzioni.macchina() : macchina_di_sistema();
    if (!macchina) return std::unexpected(errore("db/io", macchina.error()));

    const std::function<std::int64_t()> orologio = opzioni.unix ? opzioni.unix : [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    };
    auto ctx = verifica::configurazione_abbinamento(codice.f, {orologio});
    if (!ctx) return std::unexpected(errore("postazione/certificato", ctx.error()));
    // The deadline runs on the steady clock, which a correction of the wall clock cannot stretch
    // or shorten; orologio serves only for dates.
    const auto adesso = std::chrono::steady_clock::now();
    auto conn = collega(codice.h, codice.p, *ctx, opzioni.tempi, adesso, adesso + opzioni.scadenza);
    if (!conn) return std::unexpected(conn.error().errore(orologio()));

    // The authority again, in the chain as presented, before anything is sent.
    std::string radice;
    const auto catena = (*conn)->catena_der();
    // Starts at 1 because the first certificate of a TLS chain is the server's own: only one above
    // it may match the code. A chain of one certificate therefore leaves `radice` empty and ends
    // in the error below.
    for (std::size_t i = 1; i < catena.size() && radice.empty(); ++i) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(catena[i].data());
        if (util::impronta_der({p, catena[i].size()}) == codice.f) radice = catena[i];
    }
    if (radice.empty())
        return std::unexpected(
            errore("postazione/certificato", "il principale non presenta la radice del codice"));

    nlohmann::json corpo = {{"codice", codice.c},
                            {"nome", *valido},
                            {"schema", {SCHEMA_STORE, SCHEMA_CRM}},
                            {"versione", VERSIONE}};
    // With `replace`, invalid UTF-8 becomes U+FFFD; the library's default handler would throw out
    // of this function instead.
    const std::string testo = corpo.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Content-Length counts bytes, not characters, and the dump leaves non-ASCII text unescaped:
    // {"nome":"è"} is 12 characters but 13 bytes.
    const std::string testa = fmt::format(
        "POST /api/postazione/abbina HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nAccept-Encoding: gzip\r\nConnection: keep-alive\r\n{}: {}\r\n\r\n",
        (*conn)->pari(), testo.size(), INTESTAZIONE_MACCHINA, *macchina);
    auto r = scambia(**conn, testa, testo);
    if (!r) return std::unexpected(errore("postazione/irraggiungibile", r.error()));

    auto esito = classifica(r->stato, r->corpo);
    if (auto* s = std::get_if<SoloPrincipale>(&esito)) return std::unexpected(s->errore);
    if (auto* no = std::get_if<Rifiuto>(&esito)) return std::unexpected(no->errore);
    if (auto* no = std::get_if<Respinta>(&esito)) return std::unexpected(no->errore);
    // std::get throws for an alternative not returned above, so a new kind of outcome needs its
    // own branch. `v` and the pointers taken below refer into `esito`, which must stay alive and
    // unchanged until their texts are copied.
    const Valore& v = std::get<Valido>(esito).valore;

    // Null covers a value that is not an object, a missing key and a member that is not a string,
    // so one test below handles every malformed shape.
    const auto testo_di = [&](const Valore& o, const char* k) -> const std::string* {
        if (!o.is_object()) return nullptr;
        auto it = o.find(k);
        return it != o.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* token = testo_di(v, "token");
    const std::string* segreto = testo_di(v, "signSecret");
    const std::string* impronta = testo_di(v, "certFingerprint");
    const std::string* principale = nullptr;
    if (v.is_object())
        if (auto p = v.find("principale"); p != v.end()) principale = testo_di(*p, "nome");
    if (!token || !segreto || !impronta || !principale)
        return std::unexpected(
            errore("postazione/irraggiungibile", "risposta dell'abbinamento illeggibile"));
    // Keeps the saved fingerprint, the certificate found in the chain and the main's own statement
    // about one and the same authority.
    if (*impronta != codice.f)
        return std::unexpected(
            errore("postazione/certificato", "il principale dichiara un'altra impronta"));

    config::ConfigPostazione c;
    c.nome = *valido;
    c.principale.nome = *principale;
    c.principale.indirizzi = codice.h;
    const std::size_t i = (*conn)->indice();
    // Moves the address that answered to the front and keeps the order of the others: with {A, B,
    // C} and i = 2 the list becomes {C, A, B}. Index 0 needs no move, and the upper bound keeps
    // the iterators inside the list.
    if (i > 0 && i < c.principale.indirizzi.size())
        std::rotate(c.principale.indirizzi.begin(),
                    c.principale.indirizzi.begin() + static_cast<std::ptrdiff_t>(i),
                    c.principale.indirizzi.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    c.principale.porta = codice.p;
    c.principale.impronta = codice.f;
    // The certificate is held as raw DER bytes, so it is encoded to be kept as text.
    c.principale.radice = util::base64_encode(radice);
    c.token = *token;
    c.segreto = *segreto;
    c.seq_tetto = 0;
    // The main's replay epoch; a main that gives none leaves it unknown.
    if (const std::string* epoca = testo_di(v, "epoca")) c.epoca = *epoca;
    c.macchina = *macchina;
    // Read again here, so it marks the end of a successful pairing rather than its start.
    c.abbinata = orologio();
    return c;
}

}  // namespace postazioni::cliente
