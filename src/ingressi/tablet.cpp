/*
 * Serves the check-in tablets: pairing, a single visit and a batch of visits queued on the device.
 * Each handler reads the settings first, then the body through the strict `Campi` readers, and
 * writes through `db_tx`; the two visit handlers authenticate the device before reading the body.
 * `gestori_tablet` also installs head checks, so a request can be refused before its body is read.
 * The PIN guards in `Contesto` are shared by single visits and batches, so wrong PINs in one count
 * against the other.
 */
#include "ingressi/tablet.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "crm/checkin.hpp"
#include "crm/dates.hpp"
#include "crm/devices.hpp"
#include "crm/visits.hpp"
#include "ingressi/autentica.hpp"
#include "ingressi/router.hpp"
#include "util/json_strict.hpp"
#include "util/unicode.hpp"

namespace ingressi::server {

namespace {

using nlohmann::json;
using Conn = store::sql::Connection;

Rifiuto rifiuto(std::uint16_t stato, std::string_view codice, bool conta = false) {
    return Rifiuto{errore(stato, codice), conta};
}

// The body as one JSON object without repeated members anywhere.
std::expected<json, std::string> oggetto(std::string_view corpo) {
    util::json_strict::Repeats r{
        [](util::json_strict::Path) { return true; },
        [](util::json_strict::Path, const std::string& nome) -> std::optional<std::string> {
            return "campo ripetuto: " + nome;
        }};
    auto j = util::json_strict::parse(corpo, r);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return std::unexpected(std::string("non e' un oggetto"));
    return std::move(*j);
}

// Reads the members of an object: each known one at most once, as text; null counts as absent.
class Campi {
  public:
    // Keeps a reference, so the object must outlive the reader.
    explicit Campi(const json& o) : o_(o) {}
    // Notes the name even when the member is absent, so that `fine` knows it. A wrong type also
    // returns none, and only `fine` tells the two apart; a reader must therefore call `fine`
    // before it trusts the values.
    std::optional<std::string> testo(const char* nome) {
        letti_.push_back(nome);
        auto it = o_.find(nome);
        if (it == o_.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) {
            if (!errore_) errore_ = fmt::format("{}: tipo sbagliato", nome);
            return std::nullopt;
        }
        return it->get<std::string>();
    }
    // A wrong type keeps its own message, because the first error stands. An empty string counts
    // as present.
    std::string richiesto(const char* nome) {
        auto v = testo(nome);
        if (!v && !errore_) errore_ = fmt::format("{}: manca", nome);
        return v.value_or("");
    }
    const json* valore(const char* nome) {
        letti_.push_back(nome);
        auto it = o_.find(nome);
        if (it == o_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    // The first failure, or an unknown member.
    std::optional<std::string> fine() {
        // An error met while reading comes before an unknown member. All expected members must
        // have been asked for by now, or they would be reported as unknown.
        if (errore_) return errore_;
        for (auto it = o_.begin(); it != o_.end(); ++it)
            if (std::find(letti_.begin(), letti_.end(), it.key()) == letti_.end())
                return "campo sconosciuto: " + it.key();
        return std::nullopt;
    }
    void sbaglia(std::string e) {
        if (!errore_) errore_ = std::move(e);
    }

  private:
    const json& o_;
    std::vector<std::string> letti_;
    std::optional<std::string> errore_;
};

// Rounds the day downwards for negative seconds too: -1 and -86400 both give day -1, and -86401
// gives day -2. None means a day outside what `crm::Date` can hold, which keeps `testo_locale`
// from being handed such a time.
std::optional<std::chrono::local_seconds> tempo_calendario(std::int64_t secondi) {
    const auto giorni = secondi >= 0 ? secondi / 86400 : -((-secondi + 86399) / 86400);
    if (giorni < crm::Date::MIN_DAY || giorni > crm::Date::MAX_DAY) return std::nullopt;
    return std::chrono::local_seconds{std::chrono::seconds{secondi}};
}

}  // namespace

std::string testo_locale(std::chrono::local_seconds t) {
    const std::int64_t s = t.time_since_epoch().count();
    // Rounding down keeps the rest between 0 and 86399: for -1 the day is -1 and the rest 86399,
    // written as 23:59:59 of the day before. A rest of 3725 is written 01:02:05.
    const std::int64_t giorni = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    const std::int64_t resto = s - giorni * 86400;
    return fmt::format("{}T{:02}:{:02}:{:02}", crm::Date::from_days(giorni).to_string(),
                       resto / 3600, resto / 60 % 60, resto % 60);
}

std::expected<CorpoAbbina, std::string> leggi_abbina(std::string_view corpo) {
    auto o = oggetto(corpo);
    if (!o) return std::unexpected(o.error());
    Campi c(*o);
    // Braces evaluate from left to right, so a fault in "codice" is reported before one in "nome".
    CorpoAbbina b{c.richiesto("codice"), c.richiesto("nome")};
    if (auto e = c.fine()) return std::unexpected(*e);
    return b;
}

std::expected<CorpoVisita, std::string> leggi_visita(std::string_view corpo) {
    auto o = oggetto(corpo);
    if (!o) return std::unexpected(o.error());
    Campi c(*o);
    // Having both keys or neither still reads here; `visita` refuses that afterwards.
    CorpoVisita b{c.testo("pin"), c.testo("code")};
    if (auto e = c.fine()) return std::unexpected(*e);
    return b;
}

std::expected<CorpoLotto, std::string> leggi_lotto(std::string_view corpo) {
    auto o = oggetto(corpo);
    if (!o) return std::unexpected(o.error());
    Campi c(*o);
    CorpoLotto b;
    b.device_now = c.richiesto("deviceNow");
    const json* items = c.valore("items");
    if (!items)
        c.sbaglia("items: manca");
    else if (!items->is_array())
        c.sbaglia("items: tipo sbagliato");
    // Must come before the loop: `items` may be null or no array, and both cases have been
    // recorded as errors above.
    if (auto e = c.fine()) return std::unexpected(*e);
    for (const auto& v : *items) {
        if (!v.is_object()) return std::unexpected(std::string("voce: tipo sbagliato"));
        Campi cv(v);
        Voce voce;
        voce.id = cv.richiesto("id");
        voce.pin = cv.testo("pin");
        voce.code = cv.testo("code");
        voce.device_at = cv.richiesto("deviceAt");
        // One malformed item refuses the whole batch, unlike a well-formed item with bad values,
        // which gets its own outcome in `lotto`.
        if (auto e = cv.fine()) return std::unexpected(*e);
        b.items.push_back(std::move(voce));
    }
    return b;
}

Esito abbina(const Richiesta& r, Contesto& c, std::int64_t now) {
    if (auto s = impostazioni(c); !s) return std::unexpected(s.error());
    auto b = leggi_abbina(r.corpo);
    if (!b) return std::unexpected(rifiuto(400, "bad-request", true));
    const auto nome = crm::devices::valid_name(b->nome);
    // Judged before the code is presented, so a bad name does not use up a pairing code.
    if (!nome) return std::unexpected(rifiuto(400, "bad-name", true));
    if (!c.abbinamenti.consuma(util::unicode::trim(b->codice), now))
        return std::unexpected(rifiuto(403, "unauthorized", true));
    auto token = guardie::casuali_hex(32);
    if (!token) return std::unexpected(interno(crm::CrmError("crm/internal", token.error())));
    auto segreto = guardie::casuali_hex(32);
    if (!segreto) return std::unexpected(interno(crm::CrmError("crm/internal", segreto.error())));
    const std::string istante = crm::iso_timestamp(now);
    auto d = db_tx<crm::devices::Device>(c, [&](const Conn& conn) {
        return crm::devices::pair(conn, *nome, *token, *segreto, istante);
    });
    if (!d) return std::unexpected(d.error());
    // `d` is the refusal of `db_tx` itself, `*d` the result of `pair`; both must be tested before
    // the device is used.
    if (!*d) return std::unexpected(interno(d->error()));
    // Reached only when the pairing succeeded, so no address is remembered and no notice sent for
    // a failed one.
    c.ricorda_ip((*d)->id, r.ip);
    c.avvisa(Avviso{Avviso::Tipo::Tablet, (*d)->id, (*d)->name, r.ip});
    return json_resp(
        200, json{{"certFingerprint", c.impronta}, {"signSecret", *segreto}, {"token", *token}});
}

Esito visita(const Richiesta& r, Contesto& c, std::int64_t now) {
    auto s = impostazioni(c);
    if (!s) return std::unexpected(s.error());
    auto a = autentica(r, c, now, crm::devices::KIND_TABLET);
    if (!a) return std::unexpected(a.error());
    auto b = leggi_visita(r.corpo);
    // Equal presence means both keys or neither; exactly one is required.
    if (!b || b->pin.has_value() == b->code.has_value())
        return std::unexpected(rifiuto(400, "bad-request"));
    const bool pin = b->pin.has_value();
    // These limits concern PINs only; a QR code goes straight to the lookup. Of the two guards,
    // only a refusal by `sconosciuti` is also passed to `conta_rifiuto`.
    if (pin) {
        if (!s->checkin_pin_enabled) return std::unexpected(rifiuto(403, "pin-disabled"));
        if (!c.limite.consenti(a->id, now)) return std::unexpected(rifiuto(429, "pin-locked"));
        if (!c.sconosciuti.consenti(a->id, now)) {
            conta_rifiuto(c, a->id);
            return std::unexpected(rifiuto(429, "limited"));
        }
    }
    const auto chiave =
        pin ? crm::checkin::CheckinKey::pin(*b->pin) : crm::checkin::CheckinKey::code(*b->code);
    const std::string at = testo_locale(c.orologio->locale());
    const std::string istante = crm::iso_timestamp(now);
    auto v = db_tx<crm::visits::Registered>(c, [&](const Conn& conn) {
        return crm::visits::register_by_key(conn, chiave, pin ? "pin" : "qr", a->id, at, istante);
    });
    if (!v) return std::unexpected(v.error());
    if (!*v) {
        // Only an unknown key is the visitor's mistake; any other error becomes a 500 and marks no
        // guard. A wrong PIN marks both guards, an unknown QR code neither.
        if (v->error().code == "crm/checkin-unknown") {
            if (pin) {
                c.sconosciuti.segna(a->id, now);
                c.limite.sbagliato(a->id, now);
            }
            return std::unexpected(rifiuto(404, "unknown"));
        }
        return std::unexpected(interno(v->error()));
    }
    const auto& reg = **v;
    // A registration with warnings still answers 200, with "ok" false; the direction and first
    // name come along in either case.
    return json_resp(200, json{{"direction", reg.direction},
                               {"firstName", reg.member.first_name},
                               {"ok", reg.warnings.empty()},
                               {"skewSeconds", a->scarto}});
}

Esito lotto(const Richiesta& r, Contesto& c, std::int64_t now) {
    auto s = impostazioni(c);
    if (!s) return std::unexpected(s.error());
    auto a = autentica(r, c, now, crm::devices::KIND_TABLET);
    if (!a) return std::unexpected(a.error());
    auto b = leggi_lotto(r.corpo);
    if (!b) return std::unexpected(rifiuto(400, "bad-request"));
    if (b->items.size() > VOCI_MASSIME) return std::unexpected(rifiuto(413, "too-many-items"));
    // Compared as text with the X-QV-Time header, so the body's clock reading must be the very one
    // sent with the signature.
    if (!r.firma || b->device_now != r.firma->tempo)
        return std::unexpected(rifiuto(400, "bad-request"));
    const std::string istante = crm::iso_timestamp(now);
    // The reference time is the reading the skew was measured against: the passage time is the
    // device's time plus that skew, so each item is judged by the device's own offset from its
    // "deviceNow", whatever the server's clock did while the batch waited for the database.
    const auto riferimento = a->locale;
    // Read once, so all PIN items of a batch are judged by the same setting.
    const bool pin_acceso = s->checkin_pin_enabled;

    auto esiti = db_tx<std::vector<std::string>>(
        c, [&](const Conn& conn) -> crm::Result<std::vector<std::string>> {
            std::vector<std::string> out;
            std::int64_t rifiutati = 0;
            for (const auto& v : b->items) {
                // A returned text is the verdict on this item alone and the batch goes on; an
                // error returned through `unexpected` ends the whole batch.
                auto esito = [&]() -> crm::Result<std::string> {
                    if (!id_ben_fatto(v.id)) return "unknown";
                    if (v.pin.has_value() == v.code.has_value()) return "unknown";
                    const bool pin = v.pin.has_value();
                    if (pin && !pin_acceso) return "unknown";
                    const auto dispositivo = tempo_locale(v.device_at);
                    if (!dispositivo) return "unknown";
                    // Moves the device's time onto this computer's clock. With a skew of 120, an
                    // item stamped 10:00:00 passed at 10:02:00; against a reference of 10:05:00
                    // its distance is -180 seconds.
                    const auto passaggio =
                        tempo_calendario(dispositivo->time_since_epoch().count() + a->scarto);
                    if (!passaggio) return "out-of-range";
                    const auto scarto = (*passaggio - riferimento).count();
                    // Both limits are inclusive: an item exactly `RITARDO_MASSIMO` old or
                    // `ANTICIPO_MASSIMO` ahead is still taken.
                    if (scarto < -RITARDO_MASSIMO || scarto > ANTICIPO_MASSIMO)
                        return "out-of-range";
                    // Asked again for each PIN, because earlier items of this same batch may have
                    // marked unknown PINs; once the guard refuses, the PIN is not looked up at
                    // all.
                    if (pin && !c.sconosciuti.consenti(a->id, now)) return "limited";
                    const auto chiave = pin ? crm::checkin::CheckinKey::pin(*v.pin)
                                            : crm::checkin::CheckinKey::code(*v.code);
                    auto socio = crm::checkin::resolve(conn, chiave);
                    if (!socio) {
                        if (socio.error().code != "crm/checkin-unknown")
                            return std::unexpected(socio.error());
                        if (pin) c.sconosciuti.segna(a->id, now);
                        return "unknown";
                    }
                    // Gets both the corrected passage time and the device's own text, together
                    // with the item's id.
                    auto reg = crm::visits::register_queued(conn, *socio, pin ? "pin" : "qr", a->id,
                                                            testo_locale(*passaggio), v.device_at,
                                                            v.id, istante);
                    if (!reg) {
                        // A database failure ends the batch, so the items are not wrongly reported
                        // as unknown; any other refusal concerns only this item.
                        if (reg.error().code.starts_with("db/"))
                            return std::unexpected(reg.error());
                        return "unknown";
                    }
                    return reg->duplicate ? "duplicate" : "ok";
                }();
                if (!esito) return std::unexpected(esito.error());
                // "ok" and "duplicate" are not rejections: outcomes ok, unknown, duplicate,
                // limited add 2.
                if (*esito == "unknown" || *esito == "limited" || *esito == "out-of-range")
                    ++rifiutati;
                out.push_back(std::move(*esito));
            }
            // Written on the same connection and within the same `db_tx` call as the visits; if it
            // fails, the batch fails too. A batch without rejections skips the update.
            if (rifiutati > 0) {
                auto u = conn.run(
                    "UPDATE crm_devices SET rejected_count = rejected_count + ?2 WHERE id = ?1",
                    {store::sql::Value(a->id), store::sql::Value(rifiutati)});
                if (!u) return std::unexpected(crm::CrmError(u.error()));
            }
            return out;
        });
    if (!esiti) return std::unexpected(esiti.error());
    if (!*esiti) return std::unexpected(interno(esiti->error()));
    // `out` received one outcome per item in the order of the batch, so the same index pairs an
    // outcome with its id.
    json risultati = json::array();
    for (std::size_t i = 0; i < b->items.size(); ++i)
        risultati.push_back(json{{"esito", (**esiti)[i]}, {"id", b->items[i].id}});
    return json_resp(200, json{{"results", std::move(risultati)}, {"skewSeconds", a->scarto}});
}

void gestori_tablet(Gestori& g) {
    g.abbina = abbina;
    g.visita = visita;
    g.lotto = lotto;
    // Pairing carries no signature, so only the tablet switch can be checked from the head. The
    // handler reads the settings again, since they may change while the body arrives.
    g.teste.abbina = [](const Richiesta&, Contesto& c) -> std::optional<Rifiuto> {
        if (auto s = impostazioni(c); !s) return std::move(s.error());
        return std::nullopt;
    };
    // The switch comes before the authentication, as in the handlers. `autentica_testa` works
    // before the body is read; the handlers still call `autentica` on the complete request.
    const Controllo firmata = [](const Richiesta& r, Contesto& c) -> std::optional<Rifiuto> {
        if (auto s = impostazioni(c); !s) return std::move(s.error());
        return autentica_testa(r, c, crm::devices::KIND_TABLET);
    };
    g.teste.visita = firmata;
    g.teste.lotto = firmata;
}

}  // namespace ingressi::server
