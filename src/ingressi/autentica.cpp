#include "ingressi/autentica.hpp"

#include <array>

#include "crm/dates.hpp"
#include "crm/devices.hpp"
#include "crm/stations.hpp"
#include "ingressi/router.hpp"
#include "util/crypto.hpp"
#include "util/firma.hpp"

namespace ingressi::server {

namespace {

Rifiuto non_autorizzato(bool conta = true) {
    return Rifiuto{errore(401, "unauthorized"), conta};
}

bool cifre(std::string_view s) {
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

std::int64_t numero(std::string_view s) {
    std::int64_t n = 0;
    for (char ch : s) n = n * 10 + (ch - '0');
    return n;
}

std::optional<std::int64_t> seq_valido(std::string_view s) {
    static constexpr std::string_view MASSIMO = "9223372036854775807";
    if (s.empty() || s.size() > MASSIMO.size() || s.front() == '0' || !cifre(s))
        return std::nullopt;
    if (s.size() == MASSIMO.size() && s > MASSIMO) return std::nullopt;
    return numero(s);
}

std::string_view spazi_via(std::string_view s) {
    const auto spazio = [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v';
    };
    while (!s.empty() && spazio(s.front())) s.remove_prefix(1);
    while (!s.empty() && spazio(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::chrono::local_seconds> tempo_locale(std::string_view t) {
    if (t.size() != 19 || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
    const auto giorno = crm::Date::parse(t.substr(0, 10));
    const auto h = t.substr(11, 2), m = t.substr(14, 2), s = t.substr(17, 2);
    if (!giorno || !cifre(h) || !cifre(m) || !cifre(s)) return std::nullopt;
    const auto hh = numero(h), mm = numero(m), ss = numero(s);
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    return std::chrono::local_seconds{
        std::chrono::seconds{giorno->days() * 86400 + hh * 3600 + mm * 60 + ss}};
}

std::expected<Intestazioni, Rifiuto> leggi_intestazioni(const Richiesta& r) {
    if (!r.token) return std::unexpected(non_autorizzato());
    const auto token = spazi_via(*r.token);
    if (token.empty() || token.size() > TOKEN_MASSIMO) return std::unexpected(non_autorizzato());
    if (!r.firma) return std::unexpected(non_autorizzato());
    const auto seq = seq_valido(r.firma->seq);
    if (!seq) return std::unexpected(non_autorizzato());
    const auto tempo = tempo_locale(r.firma->tempo);
    if (!tempo) return std::unexpected(non_autorizzato());
    return Intestazioni{std::string(token), *seq, *tempo};
}

void conta_rifiuto(Contesto& c, std::int64_t dispositivo) {
    (void)db<bool>(c, [&](const store::sql::Connection& conn) -> crm::Result<bool> {
        auto u =
            conn.run("UPDATE crm_devices SET rejected_count = rejected_count + ?2 WHERE id = ?1",
                     {store::sql::Value(dispositivo), store::sql::Value(std::int64_t{1})});
        return u.has_value();
    });
}

namespace {

// The live device of `tipo` that holds the request's token, read on a connection that only reads
// (so also while a restore replaces the data).
std::expected<crm::devices::Credenziali, Rifiuto> dispositivo(const Intestazioni& h, Contesto& c,
                                                              std::string_view tipo) {
    auto trovato =
        db_lettura<crm::devices::Credenziali>(c, [&](const store::sql::Connection& conn) {
            return crm::devices::find(conn, h.token, tipo);
        });
    if (!trovato) return std::unexpected(trovato.error());
    if (!*trovato) {
        if ((*trovato).error().code != "crm/device-unknown")
            return std::unexpected(interno((*trovato).error()));
        // A workstation this main disowned itself (revoked, paired again, left without its secret
        // by a restore) or no longer knows at all (its row dropped by an import or a restore) keeps
        // calling until its user pairs it again: not charged, so its address is never blocked for
        // it and the new pairing goes through at once. A token is 32 random bytes and a request
        // also needs the signing secret, so guessing gains nothing from going uncharged; the rate
        // guard still bounds every address.
        if (tipo == crm::devices::KIND_STATION) {
            auto r = db_lettura<bool>(c, [&](const store::sql::Connection& conn) {
                return crm::stations::di_tablet(conn, h.token);
            });
            if (r && *r && !**r) return std::unexpected(non_autorizzato(false));
        }
        return std::unexpected(non_autorizzato());
    }
    return std::move(**trovato);
}

// Spends the sequence number: on the device's row, or, while a restore keeps the store from
// recording it, in the context until the store can again. Whether it was accepted (above every
// number spent either way), or the store's refusal. A restore that takes its mark while the row's
// update waits for the writer (a long write in flight) spends it in the context too: the request
// goes on, and a call it resends is answered from what the write in flight recorded.
std::expected<bool, Rifiuto> spendi(Contesto& c, const crm::devices::Credenziali& cred,
                                    const Intestazioni& h, std::int64_t now, std::int64_t scarto) {
    if (!c.seq_libero(cred.id, h.seq)) return false;
    if (!c.archivio().ripristino()) {
        auto avanzato = db<bool>(c, [&](const store::sql::Connection& conn) -> crm::Result<bool> {
            auto u = conn.run(
                "UPDATE crm_devices SET seq = ?2, last_seen_at = ?3, clock_skew_seconds = ?4 "
                "WHERE id = ?1 AND seq < ?2 AND revoked_at IS NULL",
                {store::sql::Value(cred.id), store::sql::Value(h.seq),
                 store::sql::Value(crm::iso_timestamp(now)), store::sql::Value(scarto)});
            if (!u) return std::unexpected(crm::CrmError(u.error()));
            return conn.changes() == 1;
        });
        if (avanzato) {
            if (!*avanzato) return std::unexpected(interno((*avanzato).error()));
            return **avanzato;
        }
        if (!c.archivio().ripristino()) return std::unexpected(avanzato.error());
    }
    // The row as it was takes the number: the same condition as the UPDATE above.
    auto prende = db_lettura<bool>(c, [&](const store::sql::Connection& conn) -> crm::Result<bool> {
        auto v = conn.scalar(
            "SELECT EXISTS (SELECT 1 FROM crm_devices WHERE id = ?1 AND seq < ?2 AND "
            "revoked_at IS NULL)",
            {store::sql::Value(cred.id), store::sql::Value(h.seq)});
        if (!v) return std::unexpected(crm::CrmError(v.error()));
        const auto* n = *v ? std::get_if<std::int64_t>(&**v) : nullptr;
        return n && *n != 0;
    });
    if (!prende) return std::unexpected(prende.error());
    if (!*prende) return std::unexpected(interno((*prende).error()));
    return **prende && c.spendi_seq(cred.id, h.seq);
}

}  // namespace

std::optional<Rifiuto> autentica_testa(const Richiesta& r, Contesto& c, std::string_view tipo) {
    auto h = leggi_intestazioni(r);
    if (!h) return std::move(h.error());
    auto d = dispositivo(*h, c, tipo);
    if (!d) return std::move(d.error());
    return std::nullopt;
}

std::expected<Autenticato, Rifiuto> autentica(const Richiesta& r, Contesto& c, std::int64_t now,
                                              std::string_view tipo) {
    auto h = leggi_intestazioni(r);
    if (!h) return std::unexpected(h.error());
    auto trovata = dispositivo(*h, c, tipo);
    if (!trovata) return std::unexpected(trovata.error());
    const crm::devices::Credenziali cred = std::move(*trovata);

    const auto chiave = util::hex_decode(cred.sign_secret);
    const auto firma = util::hex_decode(r.firma->firma_hex);
    if (!chiave || !firma || chiave->size() != 32 || firma->size() != 32) {
        conta_rifiuto(c, cred.id);
        return std::unexpected(non_autorizzato());
    }
    const std::string testo = util::testo_firmato(r.metodo, r.percorso, r.firma->tempo,
                                                  r.firma->seq, util::as_bytes(r.corpo));
    const util::Digest atteso = util::hmac_sha256(*chiave, util::as_bytes(testo));
    if (!util::constant_time_equal(atteso, *firma)) {
        conta_rifiuto(c, cred.id);
        return std::unexpected(non_autorizzato());
    }

    const std::chrono::local_seconds locale = c.orologio->locale();
    const std::int64_t scarto = (locale - h->tempo).count();
    auto speso = spendi(c, cred, *h, now, scarto);
    if (!speso) return std::unexpected(speso.error());
    if (!*speso) {
        conta_rifiuto(c, cred.id);
        return std::unexpected(non_autorizzato(false));
    }
    c.ricorda_ip(cred.id, r.ip);
    return Autenticato{cred.id, scarto, locale};
}

bool id_ben_fatto(std::string_view t) {
    if (t.empty() || t.size() > 64) return false;
    for (char ch : t) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace ingressi::server
