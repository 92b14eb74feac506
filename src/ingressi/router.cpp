/*
 * Decides what each request gets, in two stages that `rispondi` runs one after the other.
 * `rispondi_testa` applies the checks that need no body and answers static pages and refusals
 * itself; otherwise it yields the instant that `rispondi_corpo` hands to the handler. Both stages
 * find the route through `rotta` and the rate guard through `guardia_di`, so a refusal is charged
 * to the same guard whichever stage meets it. The guards and handlers live in the shared
 * `Contesto`.
 */
#include "ingressi/router.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "ingressi/indirizzi.hpp"
#include "ingressi/kiosk/statici.hpp"
#include "ingressi/lettura.hpp"

namespace ingressi::server {

namespace {

constexpr std::string_view PREFISSO_POSTAZIONE = "/api/postazione/";

struct Pagina {
    std::string_view percorso;
    const kiosk::File* file;  // null: the authority's certificate
};

// "/abbina" serves the same page as "/", so a pairing address opens the kiosk page. The array size
// must follow the number of entries.
const std::array<Pagina, 10> PAGINE = {{{"/", &kiosk::INDEX},
                                        {"/abbina", &kiosk::INDEX},
                                        {"/sw.js", &kiosk::SW},
                                        {"/kiosk.js", &kiosk::KIOSK_JS},
                                        {"/kiosk.css", &kiosk::KIOSK_CSS},
                                        {"/jsqr.js", &kiosk::JSQR},
                                        {"/manifest.webmanifest", &kiosk::MANIFEST},
                                        {"/icon-192.png", &kiosk::ICONA_192},
                                        {"/icon-512.png", &kiosk::ICONA_512},
                                        {"/certificato", nullptr}}};

// The handler of a path and its head check; none for a path without a handler seat.
struct Rotta {
    const Azione* azione = nullptr;
    const Controllo* testa = nullptr;
};

// Compares whole paths, so "/api/visit/" finds nothing. The pointers lead into `g`, which must
// outlive the result; an unknown path leaves both null, which callers test before following them.
Rotta rotta(Gestori& g, std::string_view percorso) {
    auto& t = g.teste;
    if (percorso == "/api/pair") return {&g.abbina, &t.abbina};
    if (percorso == "/api/visit") return {&g.visita, &t.visita};
    if (percorso == "/api/visits/batch") return {&g.lotto, &t.lotto};
    if (percorso == "/api/postazione/ping") return {&g.ping, &t.ping};
    if (percorso == "/api/postazione/abbina") return {&g.abbina_postazione, &t.abbina_postazione};
    if (percorso == "/api/postazione/chiamata") return {&g.chiamata, &t.chiamata};
    return {};
}

}  // namespace

Rifiuto interno(const crm::CrmError&) {
    return Rifiuto{errore(500, "internal"), false};
}

std::expected<crm::settings::CrmSettings, Rifiuto> impostazioni(Contesto& contesto) {
    auto r = db<crm::settings::CrmSettings>(
        contesto, [](const store::sql::Connection& conn) { return crm::settings::get(conn); });
    // The result has two layers: the outer failure is already a refusal from `db`, the inner one
    // is the read's own error and becomes a 500.
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(interno(r->error()));
    if (!(*r)->checkin_tablet_enabled)
        return std::unexpected(Rifiuto{errore(503, "disabled"), false});
    return **r;
}

namespace {

// Chooses by the same prefix as the peer check and the body cap in `rispondi_testa`; the three
// must agree on what a workstation route is.
guardie::PerIp& guardia_di(const Richiesta& q, Contesto& c) {
    return q.percorso.starts_with(PREFISSO_POSTAZIONE) ? c.per_ip_postazioni : c.per_ip_tablet;
}

}  // namespace

std::expected<std::int64_t, Risposta> rispondi_testa(const Richiesta& q, Contesto& c) {
    const std::int64_t now = c.orologio->unix();
    const bool postazione = q.percorso.starts_with(PREFISSO_POSTAZIONE);
    guardie::PerIp& guardia = guardia_di(q, c);
    const std::size_t cap = postazione ? http::CORPO_TRASPORTO : http::CORPO_TABLET;
    using R = std::unexpected<Risposta>;

    if (!(postazione ? ip_ammesso_postazione(q.ip) : ip_ammesso(q.ip)))
        return R(errore(403, "forbidden"));
    // An address blocked by either guard is blocked on every route (the accept loop lets it
    // through to say so). A workstation is told in words of its own, with the seconds left: it
    // learns that this main refuses its address for a while (a kiosk page on the same computer
    // that tried wrong pairing codes, say), not that the main is not there.
    const std::int64_t fino = std::max(c.per_ip_tablet.fine_blocco(q.ip, now),
                                       c.per_ip_postazioni.fine_blocco(q.ip, now));
    // The seconds never fall below 1. With `fino` 1030 and `now` 1000 the reply says 30; when only
    // `ammetti` below reports the block, `fino` is still 0 or less and the reply says 1.
    const auto bloccato = [&] {
        if (!postazione) return errore(403, "blocked");
        return json_resp(403, nlohmann::json{{"error", "postazione/bloccata"},
                                             {"secondi", std::max<std::int64_t>(fino - now, 1)}});
    };
    if (fino > 0) return R(bloccato());
    // Reached only when neither guard holds a block; from here on only the guard of this kind of
    // route is asked.
    switch (guardia.ammetti(q.ip, now)) {
        case guardie::EsitoIp::Bloccato:
            return R(bloccato());
        case guardie::EsitoIp::Limitato:
            return R(errore(429, "rate-limited"));
        case guardie::EsitoIp::Ammesso:
            break;
    }
    // Bites when the request already carries its body, as in `rispondi`. A caller that runs the
    // head step before reading the body must hold to the same cap while reading.
    if (q.corpo.size() > cap) return R(errore(413, "too-large"));
    // Pages ignore a query: "/abbina?x=1" is served, while "/api/pair?x=1" is refused.
    if (q.percorso.size() >= 5 && q.percorso.starts_with("/api/") && !q.query.empty())
        return R(errore(400, "bad-request"));

    for (const auto& p : PAGINE) {
        if (p.percorso != q.percorso) continue;
        // The path is matched before the method, so a POST to a known page gets 405 rather than
        // 404.
        if (q.metodo != "GET") return R(errore(405, "method-not-allowed"));
        if (!p.file) {
            Risposta r = statica(c.radice_der, "application/x-x509-ca-cert");
            r.allegato = "quorvi-bravon.crt";
            return R(std::move(r));
        }
        return R(p.file->tipo == "image/png" ? binaria(p.file->corpo)
                                             : statica(p.file->corpo, p.file->tipo));
    }
    const Rotta r = rotta(c.gestori, q.percorso);
    if (!r.azione) return R(errore(404, "not-found"));
    if (q.metodo != "POST") return R(errore(405, "method-not-allowed"));
    // A route whose handler is not plugged in yet.
    if (!*r.azione) return R(errore(503, "disabled"));
    // The head check is optional. Its refusal is charged here, because the handler, whose refusals
    // `rispondi_corpo` charges, does not run in this case.
    if (*r.testa) {
        if (auto no = (*r.testa)(q, c)) {
            if (no->conta) guardia.rifiuto(q.ip, now);
            return R(std::move(no->risposta));
        }
    }
    // The handler receives this same instant, so the rate check and the handler's work share one
    // time even if reading the body takes long.
    return now;
}

// Repeats none of the head checks, so it must be called only after `rispondi_testa` has returned
// an instant for the same request. Only the presence of the handler is tested again, since it is
// about to be called.
Risposta rispondi_corpo(Richiesta q, Contesto& c, std::int64_t now) {
    const Azione* g = rotta(c.gestori, q.percorso).azione;
    if (!g || !*g) return errore(503, "disabled");
    guardie::PerIp& guardia = guardia_di(q, c);
    const Ip ip = q.ip;
    Esito e = (*g)(q, c, now);
    if (e) return std::move(*e);
    if (e.error().conta) guardia.rifiuto(ip, now);
    return std::move(e.error().risposta);
}

Risposta rispondi(Richiesta q, Contesto& c) {
    auto t = rispondi_testa(q, c);
    if (!t) return std::move(t.error());
    return rispondi_corpo(std::move(q), c, *t);
}

}  // namespace ingressi::server
