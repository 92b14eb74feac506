/*
 * Handles the three requests a secondary workstation sends to the main one: pairing, ping and a
 * forwarded call. Ping and call authenticate the device, decompress the body, read it strictly and
 * compare versions; pairing spends a code instead and returns new credentials. A body the strict
 * readers refuse gets a second, looser reading, so that a secondary of another version is told
 * about the version and not just that its request is bad. Writing calls share one transaction with
 * their replay record, so a repeated request id gets the stored answer back. The last function
 * hooks the handlers and their head checks into the router's table.
 */
#include "ingressi/postazioni.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "crm/dates.hpp"
#include "crm/devices.hpp"
#include "crm/settings.hpp"
#include "crm/stations.hpp"
#include "ingressi/autentica.hpp"
#include "ingressi/guardie.hpp"
#include "ingressi/router.hpp"
#include "ingressi/trasporto.hpp"
#include "util/json_strict.hpp"
#include "util/json_testo.hpp"
#include "util/unicode.hpp"

namespace ingressi::postazioni {

namespace {

using nlohmann::json;
using ::postazioni::chiamata::Chiamata;
using Conn = store::sql::Connection;

// `conta` travels with the reply as the refusal's second field. Here only pairing sets it, for
// malformed input and for a code that is not accepted; version, setting and restore refusals leave
// it false.
Rifiuto rifiuto(std::uint16_t stato, std::string_view codice, bool conta = false) {
    return Rifiuto{errore(stato, codice), conta};
}

// The readers' error texts are dropped on the way here: the client sees only this code.
Rifiuto cattiva(bool conta = false) {
    return rifiuto(400, "bad-request", conta);
}

// The body as one JSON object whose own members are each given once.
std::expected<json, std::string> oggetto(std::string_view corpo) {
    using util::json_strict::Path;
    // Only the outermost object, whose path is empty, is checked for repeats; a name given twice
    // deeper inside passes this parse.
    const util::json_strict::Repeats r{
        [](Path p) { return p.empty(); },
        [](Path, const std::string& nome) -> std::optional<std::string> {
            return "campo ripetuto: " + nome;
        }};
    auto j = util::json_strict::parse(corpo, r);
    if (!j) return std::unexpected(j.error());
    // Valid JSON such as [] or 3 stops here, so the callers can look members up without testing
    // the type again.
    if (!j->is_object()) return std::unexpected(std::string("non e' un oggetto"));
    return std::move(*j);
}

// Exactly the members named, no other.
std::optional<std::string> esattamente(const json& o,
                                       std::initializer_list<std::string_view> nomi) {
    // Both loops are needed: this one catches extra members, the next one missing members. With
    // "versione" and "schema" expected, a body that also has "x" fails here, and one without
    // "schema" fails below.
    for (auto it = o.begin(); it != o.end(); ++it)
        if (std::find(nomi.begin(), nomi.end(), it.key()) == nomi.end())
            return "campo sconosciuto: " + it.key();
    for (std::string_view n : nomi)
        if (!o.contains(std::string(n))) return "manca: " + std::string(n);
    return std::nullopt;
}

// An empty string passes: only an absent member or one of another type is an error.
std::expected<std::string, std::string> testo(const json& o, const char* nome) {
    auto it = o.find(nome);
    if (it == o.end()) return std::unexpected("manca: " + std::string(nome));
    if (!it->is_string()) return std::unexpected(std::string(nome) + ": tipo sbagliato");
    return it->get<std::string>();
}

// A JSON integer that fits std::int64_t. 9223372036854775808 is one over the maximum and gives
// nullopt; 3.0 is a floating-point value to the JSON library and gives nullopt too.
std::optional<std::int64_t> intero(const json& v) {
    // is_number_integer is also true for unsigned values, so this test must come first, or a large
    // one would skip the range check and be converted to a negative number.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// [12, 7] gives Coppia{12, 7}; [12], [12, 7, 1], [12, "7"] and anything that is not an array give
// nullopt.
Schema coppia(const json& v) {
    if (!v.is_array() || v.size() != 2) return std::nullopt;
    auto a = intero(v[0]);
    auto b = intero(v[1]);
    if (!a || !b) return std::nullopt;
    return Coppia{*a, *b};
}

// The strict reading: a malformed pair is an error here, whereas the two header readers keep it as
// an empty Schema.
std::expected<Coppia, std::string> coppia_richiesta(const json& o) {
    auto it = o.find("schema");
    if (it == o.end()) return std::unexpected(std::string("manca: schema"));
    auto c = coppia(*it);
    if (!c) return std::unexpected(std::string("schema: tipo sbagliato"));
    return *c;
}

// ---- The raw text of one member of a JSON object text already known to be valid ----

std::size_t spazi(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    // Can be t.size(), so the bound has to be tested before t[i] is read.
    return i;
}

// Past the closing quote of the string whose opening quote is at i.
std::size_t oltre_stringa(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '"')
            return i + 1;
    }
    return t.size();
}

// Past the value that begins at i.
std::size_t oltre_valore(std::string_view t, std::size_t i) {
    if (i >= t.size()) return t.size();
    if (t[i] == '"') return oltre_stringa(t, i);
    if (t[i] == '{' || t[i] == '[') {
        // Braces and brackets share one counter, which is enough because the text is known to be
        // valid and they pair up. For {"a":[1,2]} the depth goes 1, 2, 1, 0 and the result is the
        // position just after the last brace.
        std::size_t livello = 0;
        while (i < t.size()) {
            const char ch = t[i];
            // Strings are jumped whole: a brace or bracket inside one must not change the depth.
            if (ch == '"') {
                i = oltre_stringa(t, i);
                continue;
            }
            if (ch == '{' || ch == '[') ++livello;
            if (ch == '}' || ch == ']') {
                if (--livello == 0) return i + 1;
            }
            ++i;
        }
        return t.size();
    }
    // A number, true, false or null has no closing mark, so it ends at the first separator or
    // space: in 12,"b" the result is the position of the comma.
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' &&
           t[i] != '\t' && t[i] != '\n' && t[i] != '\r')
        ++i;
    return i;
}

// Walks the outermost members in order and returns a view into `t`, valid only while that text
// lives. In {"a":1,"chiamata":{}} the first round skips a and its value, the second returns {}. An
// empty object, or a last member with no comma after it, ends the search with nullopt.
std::optional<std::string_view> testo_membro(std::string_view t, std::string_view nome) {
    std::size_t i = spazi(t, 0);
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    ++i;
    while (true) {
        i = spazi(t, i);
        if (i >= t.size() || t[i] != '"') return std::nullopt;
        const std::size_t fine_chiave = oltre_stringa(t, i);
        // The key is parsed and not compared raw, so one written with escapes matches here as it
        // does in the parsed object. With exceptions off, a failed parse gives a discarded value,
        // which is_string rejects below.
        const json chiave = json::parse(t.substr(i, fine_chiave - i), nullptr, false);
        i = spazi(t, fine_chiave);
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        i = spazi(t, i + 1);
        const std::size_t fine = oltre_valore(t, i);
        if (chiave.is_string() && chiave.get_ref<const std::string&>() == nome)
            return t.substr(i, fine - i);
        i = spazi(t, fine);
        if (i >= t.size() || t[i] != ',') return std::nullopt;
        ++i;
    }
}

// ---- Replies ----

Risposta versione_rifiutata() {
    // Also sent when only the schema pair differs, so versionePrincipale may equal the version the
    // secondary sent.
    return json_resp(
        409, json{{"error", "postazione/versione"}, {"versionePrincipale", versione_principale()}});
}

// A pairing while a restore replaces the data: "unavailable" as before (what older secondaries
// read), with the reason a newer secondary shows.
Rifiuto abbinamento_in_ripristino() {
    return Rifiuto{json_resp(503, json{{"error", "unavailable"}, {"ripristino", true}}), false};
}

// Only the 200 replies of the three handlers pass through here; refusals keep the values they were
// built with.
Risposta conservata(Risposta r, const Richiesta& q) {
    r.gzip = q.accetta_gzip;
    r.mantieni = true;
    return r;
}

// The body as it was signed, decompressed when it came gzip-encoded.
std::expected<std::string, Rifiuto> byte_del_corpo(const Richiesta& r) {
    // Both callers authenticate first, so a body is not decompressed for a sender that failed
    // authentication.
    if (!r.gzip) return r.corpo;
    auto d = http::decomprimi(r.corpo);
    if (!d) return std::unexpected(rifiuto(d.error().stato, d.error().codice));
    return std::move(*d);
}

// The reading of a body that is not the route's own: its header view, then the standing check;
// what passes is still a bad request.
Rifiuto testata_o_rifiuto(Contesto& c, std::int64_t id, std::string_view corpo) {
    // Ends in a refusal on each path. If a newer secondary adds a member to its ping, leggi_ping
    // fails on the unknown name, but this looser reading still finds the version and schema, and
    // the answer is the 409. The standing check also records the version the device sent.
    auto t = leggi_testata(corpo);
    if (!t) return cattiva();
    if (auto no = postazione_in_regola(c, id, t->versione, t->schema)) return std::move(*no);
    return cattiva();
}

json corpo_ok(const ::postazioni::chiamata::Risposta& risultato) {
    json out = json::object();
    // A list of documents comes as its text (util/json_testo.hpp): the reply carries its value.
    out["ok"] = json(util::json_testo::valore(risultato));
    return out;
}

// The shape tests protect tablet_del_principale, which then indexes `settings` without checking.
// `contains` must come before the const operator[], whose behaviour on a missing key is undefined.
bool e_impostazioni(const Chiamata& ch) {
    const auto* c = std::get_if<::postazioni::chiamata::Crm>(&ch.variante());
    return c && c->cmd == "crm_settings_set" && c->args.is_object() &&
           c->args.contains("settings") && c->args["settings"].is_object();
}

}  // namespace

// ---- Readers ------------------------------------------------------------------------------------

std::expected<CorpoAbbina, std::string> leggi_abbina(std::string_view corpo) {
    auto o = oggetto(corpo);
    if (!o) return std::unexpected(o.error());
    if (auto e = esattamente(*o, {"codice", "nome", "versione", "schema"}))
        return std::unexpected(*e);
    CorpoAbbina b;
    // Read in this order, so when several texts are wrong the first one gives the error.
    for (auto [campo, nome] : {std::pair{&b.codice, "codice"}, std::pair{&b.nome, "nome"},
                               std::pair{&b.versione, "versione"}}) {
        auto t = testo(*o, nome);
        if (!t) return std::unexpected(t.error());
        *campo = std::move(*t);
    }
    auto s = coppia_richiesta(*o);
    if (!s) return std::unexpected(s.error());
    b.schema = *s;
    return b;
}

// The looser reading of a pairing body: unknown members are ignored, `nome` is not needed and a
// malformed schema becomes empty. Only codice, versione and the presence of schema are required.
std::expected<TestataAbbina, std::string> leggi_testata_abbina(std::string_view corpo) {
    auto o = oggetto(corpo);
    if (!o) return std::unexpected(o.error());
    TestataAbbina t;
    auto codice = testo(*o, "codice");
    if (!codice) return std::unexpected(codice.error());
    auto versione = testo(*o, "versione");
    if (!versione) return std::unexpected(versione.error());
    auto schema = o->find("schema");
    if (schema == o->end()) return std::unexpected(std::string("manca: schema"));
    return TestataAbbina{std::move(*codice), std::move(*versione), coppia(*schema)};
}

std::expected<CorpoPing, std::string> leggi_ping(std::string_view corpo) {
    auto o = oggetto(corpo);
    if (!o) return std::unexpected(o.error());
    if (auto e = esattamente(*o, {"versione", "schema"})) return std::unexpected(*e);
    auto versione = testo(*o, "versione");
    if (!versione) return std::unexpected(versione.error());
    auto s = coppia_richiesta(*o);
    if (!s) return std::unexpected(s.error());
    return CorpoPing{std::move(*versione), *s};
}

// Takes just what the version comparison needs and ignores the rest, so it can read the ping and
// the call of another version. A malformed schema becomes empty, which stessa_versione treats as a
// mismatch.
std::expected<Testata, std::string> leggi_testata(std::string_view corpo) {
    auto o = oggetto(corpo);
    if (!o) return std::unexpected(o.error());
    auto versione = testo(*o, "versione");
    if (!versione) return std::unexpected(versione.error());
    auto schema = o->find("schema");
    if (schema == o->end()) return std::unexpected(std::string("manca: schema"));
    return Testata{std::move(*versione), coppia(*schema)};
}

std::expected<CorpoChiamata, std::string> leggi_chiamata(std::string_view corpo) {
    auto o = oggetto(corpo);
    if (!o) return std::unexpected(o.error());
    if (auto e = esattamente(*o, {"idRichiesta", "versione", "schema", "chiamata"}))
        return std::unexpected(*e);
    auto id = testo(*o, "idRichiesta");
    if (!id) return std::unexpected(id.error());
    auto versione = testo(*o, "versione");
    if (!versione) return std::unexpected(versione.error());
    auto s = coppia_richiesta(*o);
    if (!s) return std::unexpected(s.error());
    // `esattamente` has already proved the member present; on a missing one this operator[] would
    // insert a null.
    if (!(*o)["chiamata"].is_object())
        return std::unexpected(std::string("chiamata: tipo sbagliato"));
    // The call is read from its own text, so its reader sees members repeated inside it.
    auto testo_chiamata = testo_membro(corpo, "chiamata");
    if (!testo_chiamata) return std::unexpected(std::string("chiamata: non trovata"));
    auto ch = Chiamata::leggi(*testo_chiamata);
    if (!ch) return std::unexpected("chiamata: " + ch.error());
    return CorpoChiamata{std::move(*id), std::move(*versione), *s, std::move(*ch)};
}

// Exactly 64 lowercase hexadecimal digits. Allowing one spelling per value keeps the mch match in
// `abbina` from missing a row over letter case.
bool macchina_ben_fatta(std::string_view t) {
    return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
           });
}

// ---- Checks -------------------------------------------------------------------------------------

std::optional<Rifiuto> ammesse(Contesto& c) {
    auto r =
        db_lettura<bool>(c, [](const Conn& conn) { return crm::settings::stations_enabled(conn); });
    // The result has layers: `r` fails with a ready refusal when the read could not be made, `*r`
    // with the query's own error, and `**r` is the setting itself.
    if (!r) return r.error();
    if (!*r) return server::interno(r->error());
    if (!**r) return rifiuto(503, "disabled");
    return std::nullopt;
}

namespace {
std::mutex versione_mutex;
std::optional<std::string> versione_prova;  // under versione_mutex
}  // namespace

std::string versione_principale() {
    std::lock_guard l(versione_mutex);
    // Returned as a copy, so that no caller holds a reference to the override after the lock is
    // released.
    return versione_prova.value_or(std::string(VERSIONE));
}

// nullopt brings VERSIONE back. The override affects both the comparison and the version the
// replies report.
void versione_di_prova(std::optional<std::string> versione) {
    std::lock_guard l(versione_mutex);
    versione_prova = std::move(versione);
}

// An equality test, not a compatibility range: a newer version is refused like an older one, and
// either schema number alone is enough to refuse. An empty schema is a mismatch, and is tested
// before it is dereferenced.
std::optional<Rifiuto> stessa_versione(std::string_view versione, const Schema& schema) {
    if (versione == versione_principale() && schema && schema->first == SCHEMA_STORE &&
        schema->second == SCHEMA_CRM)
        return std::nullopt;
    return Rifiuto{versione_rifiutata(), false};
}

std::optional<Rifiuto> postazione_in_regola(Contesto& c, std::int64_t dispositivo,
                                            std::string_view versione, const Schema& schema) {
    // Tested before the update, so an overlong text is not stored; the answer is then 400 and not
    // 409.
    if (versione.size() > VERSIONE_MASSIMA) return cattiva();
    // Recorded before the comparison, so the list shows the version of a refused secondary; the
    // outcome does not stop the request.
    (void)db<bool>(c, [&](const Conn& conn) -> crm::Result<bool> {
        auto u =
            conn.run("UPDATE crm_devices SET app_version = ?2 WHERE id = ?1",
                     {store::sql::Value(dispositivo), store::sql::Value(std::string(versione))});
        if (!u) return std::unexpected(crm::CrmError(u.error()));
        return true;
    });
    return stessa_versione(versione, schema);
}

// A failed operation is still a successful exchange: `chiamata` sends this body with status 200,
// and the secondary tells the outcome by `errore` or `ok`.
json errore_operazione(util::Errore e) {
    json dentro = json::object();
    dentro["code"] = std::move(e.code);
    dentro["message"] = std::move(e.message);
    return json{{"errore", std::move(dentro)}};
}

// ---- Pairing and ping ---------------------------------------------------------------------------

Esito abbina(const Richiesta& r, Contesto& c, std::int64_t now) {
    // A pairing needs the writing connection: refused before its code is spent.
    if (c.archivio().ripristino()) return std::unexpected(abbinamento_in_ripristino());
    // The same check is registered for the head; this one sees a setting that changed while the
    // body was being read.
    if (auto no = ammesse(c)) return std::unexpected(std::move(*no));
    auto b = leggi_abbina(r.corpo);
    if (!b) {
        // Another shape: a secondary of another version still learns it; nothing is stored.
        auto t = leggi_testata_abbina(r.corpo);
        if (!t) return std::unexpected(cattiva(true));
        // The code is spent on this path too, so the main's version is told only to a sender who
        // held a valid code.
        if (!c.abbinamenti_postazioni.consuma(util::unicode::trim(t->codice), now))
            return std::unexpected(rifiuto(403, "unauthorized", true));
        if (auto no = stessa_versione(t->versione, t->schema)) return std::unexpected(*no);
        return std::unexpected(cattiva(true));
    }
    // The name, version length and machine checks come before the code is consumed, so a mistake
    // in them leaves it usable for another attempt.
    const auto nome = crm::devices::valid_name(b->nome);
    if (!nome) return std::unexpected(rifiuto(400, "bad-name", true));
    if (b->versione.size() > VERSIONE_MASSIMA) return std::unexpected(cattiva(true));
    if (!r.macchina || !macchina_ben_fatta(*r.macchina)) return std::unexpected(cattiva(true));
    // From here on the code is spent, whatever follows.
    if (!c.abbinamenti_postazioni.consuma(util::unicode::trim(b->codice), now))
        return std::unexpected(rifiuto(403, "unauthorized", true));
    // A mismatch here has already cost the code, but no device has been created.
    if (auto no = stessa_versione(b->versione, b->schema)) return std::unexpected(*no);

    // Both random values are made before the transaction opens, so a failure here leaves the
    // existing pairing of this machine as it was.
    auto token = guardie::casuali_hex(32);
    if (!token) return std::unexpected(server::interno(crm::CrmError("crm/internal", "")));
    auto segreto = guardie::casuali_hex(32);
    if (!segreto) return std::unexpected(server::interno(crm::CrmError("crm/internal", "")));
    const std::string istante = crm::iso_timestamp(now);
    const std::string& macchina = *r.macchina;
    const util::Avvio avvio = c.orologio->avvio();
    using Abbinata = std::pair<crm::devices::Device, std::string>;  // and the record's epoch
    // Revoking the old records, adding the new device and creating its generation belong to one
    // transaction: if a later step fails, the machine must not be left without its earlier
    // pairing.
    auto d = db_tx<Abbinata>(c, [&](const Conn& conn) -> crm::Result<Abbinata> {
        // A machine that pairs again loses its active station records and their signing secrets.
        // The revoked_at IS NULL condition keeps the original revocation time of records revoked
        // before.
        auto u = conn.run(
            "UPDATE crm_devices SET revoked_at = ?2, sign_secret = NULL "
            "WHERE kind = 'postazione' AND mch = ?1 AND revoked_at IS NULL",
            {store::sql::Value(macchina), store::sql::Value(istante)});
        if (!u) return std::unexpected(crm::CrmError(u.error()));
        auto nuovo = crm::devices::pair_station(conn, *nome, *token, *segreto, macchina,
                                                b->versione, istante);
        if (!nuovo) return std::unexpected(std::move(nuovo.error()));
        auto g = crm::stations::generazione(conn, nuovo->id, avvio, now);
        if (!g) return std::unexpected(std::move(g.error()));
        return Abbinata{std::move(*nuovo), std::move(g->epoca)};
    });
    if (!d) return std::unexpected(d.error());
    if (!*d) return std::unexpected(server::interno(d->error()));
    const auto& [dispositivo, epoca] = **d;
    // Reached only when the pairing is stored, so a failed one neither remembers an address nor
    // raises a notice.
    c.ricorda_ip(dispositivo.id, r.ip);
    c.avvisa(Avviso{Avviso::Tipo::Postazione, dispositivo.id, dispositivo.name, r.ip});
    // `token` and `signSecret` are the values just passed to pair_station, and the secondary
    // receives them in this reply.
    json corpo = {{"certFingerprint", c.impronta},
                  {"epoca", epoca},
                  {"principale", {{"nome", c.nome}}},
                  {"signSecret", *segreto},
                  {"token", *token}};
    return conservata(json_resp(200, corpo), r);
}

Esito ping(const Richiesta& r, Contesto& c, std::int64_t now) {
    if (auto no = ammesse(c)) return std::unexpected(std::move(*no));
    auto a = server::autentica(r, c, now, crm::devices::KIND_STATION);
    if (!a) return std::unexpected(a.error());
    // Decompression and parsing come after authentication; a failed decompression answers with its
    // own status and code.
    auto corpo = byte_del_corpo(r);
    if (!corpo) return std::unexpected(corpo.error());
    auto b = leggi_ping(*corpo);
    if (!b) return std::unexpected(testata_o_rifiuto(c, a->id, *corpo));
    if (auto no = postazione_in_regola(c, a->id, b->versione, b->schema))
        return std::unexpected(std::move(*no));
    // The `ripristino` member is added only during a restore; otherwise it is absent, not false.
    json risposta{{"principale", {{"nome", c.nome}}}, {"versione", versione_principale()}};
    // The main is there and reads answer; writes wait for the restore's end.
    if (c.archivio().ripristino()) risposta["ripristino"] = true;
    return conservata(json_resp(200, risposta), r);
}

// ---- Forwarded calls ----------------------------------------------------------------------------

crm::Result<Chiamata> tablet_del_principale(const Conn& conn, Chiamata ch) {
    // Keeps the main's own tablet settings when a secondary saves the settings. If the main has
    // port 8080 and the secondary sends 9000, 8080 is what gets written. Other calls pass
    // unchanged.
    if (!e_impostazioni(ch)) return ch;
    // `esegui` passes the connection of its open transaction, so these values are read in the same
    // transaction that writes them back.
    auto imp = crm::settings::get(conn);
    if (!imp) return std::unexpected(imp.error());
    auto c = std::get<::postazioni::chiamata::Crm>(ch.variante());
    json& s = c.args["settings"];
    // Set even when the secondary left the two members out.
    s["checkinTabletEnabled"] = imp->checkin_tablet_enabled;
    s["checkinPort"] = imp->checkin_port;
    return Chiamata(std::move(c));
}

namespace {

// A writing call while a restore replaces the data, when nothing can be written: answered from its
// replay record when it ran before (read as the data was), else refused with the restore's error.
// Either answer is definite: the lookup decided it, so a secondary that left the call uncertain may
// settle it.
std::expected<json, Rifiuto> durante_ripristino(Contesto& c, std::int64_t dispositivo,
                                                std::string_view id_richiesta,
                                                util::Errore ripristino) {
    auto gia = db_lettura<std::optional<json>>(c, [&](const Conn& conn) {
        return crm::stations::eseguita(conn, dispositivo, id_richiesta);
    });
    // A lookup that fails is a refusal and not an `errore` body: whether the call ran before is
    // then still unknown.
    if (!gia) return std::unexpected(gia.error());
    if (!*gia) return std::unexpected(server::interno(gia->error()));
    if (**gia) return std::move(***gia);
    return errore_operazione(std::move(ripristino));
}

}  // namespace

// Failures leave in two ways: what the operation itself reports comes back as a JSON value with
// `errore`, while a store that cannot be used or an internal error is a Rifiuto. `ch` is moved
// into its single execution and must not be read after that.
std::expected<json, Rifiuto> esegui(Contesto& c, std::int64_t dispositivo,
                                    std::string_view id_richiesta, Chiamata ch, std::int64_t now) {
    const std::string istante = crm::iso_timestamp(now);
    auto scrive = ch.scrittura();
    if (!scrive) return errore_operazione(std::move(scrive.error()));

    // Reads neither look up nor leave a replay record, so `id_richiesta` plays no part in this
    // branch.
    if (!*scrive) {
        // As the main's own reads: on a connection that only reads (the data as it was while a
        // restore runs), unless the call tries its change on the writing one.
        const bool sul_file = ch.prova_sul_file();
        // The archive call reports only its own outcome; the lambda's answer comes out through
        // `slot`. If it is still empty afterwards there is nothing to send, hence the double test
        // below.
        std::optional<json> slot;
        auto leggi = sullo_store<json>(
            [&](store::Store& s) -> json {
                auto r = std::move(ch).esegui(s, istante);
                if (!r) return errore_operazione(std::move(r.error()));
                return corpo_ok(*r);
            },
            slot);
        auto fatto = sul_file ? c.archivio().store(leggi) : c.archivio().lettura(leggi);
        if (!fatto || !slot) {
            if (auto e = c.archivio().ripristino()) return errore_operazione(std::move(*e));
            return std::unexpected(non_disponibile());
        }
        return std::move(*slot);
    }

    // Tested before the store is touched, because during a restore the replay record has to be
    // looked up through the reading path.
    if (auto e = c.archivio().ripristino())
        return durante_ripristino(c, dispositivo, id_richiesta, std::move(*e));
    const util::Avvio avvio = c.orologio->avvio();
    using Esecuzione = std::expected<json, Fallita>;
    std::optional<Esecuzione> slot;
    auto fatto = c.archivio().store(sullo_store<Esecuzione>(
        [&](store::Store& s) -> Esecuzione {
            // The lookup, the call and its record share one transaction. Split apart, a stop
            // between the change and the record would let a retry with the same id apply the
            // change twice.
            return store::transazione(s.conn(), [&](const Conn& conn) -> Esecuzione {
                auto gia = crm::stations::eseguita(conn, dispositivo, id_richiesta);
                if (!gia) return std::unexpected(Interna{std::move(gia.error())});
                // A retry whose first answer was lost ends here with the stored body, and the call
                // does not run again.
                if (*gia) return std::move(**gia);
                auto adattata = tablet_del_principale(conn, std::move(ch));
                if (!adattata)
                    return std::unexpected(Operazione{util::Errore{
                        std::move(adattata.error().code), std::move(adattata.error().message)}});
                auto r = std::move(*adattata).esegui(s, istante);
                // Leaves before `ricorda`, so a failed operation has no replay record and a retry
                // with the same id runs it afresh.
                if (!r) return std::unexpected(Operazione{std::move(r.error())});
                json corpo = corpo_ok(*r);
                // The record ages on the replay clock, not on the wall clock of `now`.
                auto g = crm::stations::generazione(conn, dispositivo, avvio, now);
                if (!g) return std::unexpected(Interna{std::move(g.error())});
                const std::int64_t at = crm::stations::istante(*g, avvio);
                // A change that cannot be recorded is reported as an internal error, not as a
                // success: without its record a retry would not be recognised.
                if (auto k = crm::stations::ricorda(conn, dispositivo, id_richiesta, corpo, at); !k)
                    return std::unexpected(Interna{std::move(k.error())});
                // The cutoff is counted from `at` because the records are stamped on that clock;
                // counting from `now` would compare two different clocks.
                if (auto p = crm::stations::pulisci(conn, at - crm::stations::DURATA); !p)
                    return std::unexpected(Interna{std::move(p.error())});
                return corpo;
            });
        },
        slot));
    if (!fatto || !slot) {
        // A restore that began meanwhile: the call did not run.
        if (auto e = c.archivio().ripristino())
            return durante_ripristino(c, dispositivo, id_richiesta, std::move(*e));
        return std::unexpected(non_disponibile());
    }
    if (*slot) return std::move(**slot);
    if (auto* o = std::get_if<Operazione>(&slot->error().v))
        return errore_operazione(std::move(o->errore));
    // Relies on the failure being one of two kinds; a third would make std::get throw here.
    return std::unexpected(server::interno(std::get<Interna>(slot->error().v).errore));
}

Esito chiamata(const Richiesta& r, Contesto& c, std::int64_t now) {
    if (auto no = ammesse(c)) return std::unexpected(std::move(*no));
    auto a = server::autentica(r, c, now, crm::devices::KIND_STATION);
    if (!a) return std::unexpected(a.error());
    auto corpo = byte_del_corpo(r);
    if (!corpo) return std::unexpected(corpo.error());
    auto b = leggi_chiamata(*corpo);
    if (!b) return std::unexpected(testata_o_rifiuto(c, a->id, *corpo));
    // Comes before the standing check, so a malformed id gets 400 even from a secondary of another
    // version, and its version is not recorded.
    if (!server::id_ben_fatto(b->id_richiesta)) return std::unexpected(cattiva());
    if (auto no = postazione_in_regola(c, a->id, b->versione, b->schema))
        return std::unexpected(std::move(*no));
    // Refused before `esegui`, so the call neither runs nor leaves a replay record.
    if (b->chiamata.solo_principale())
        return std::unexpected(rifiuto(403, "postazione/solo-principale"));
    auto e = esegui(c, a->id, b->id_richiesta, std::move(b->chiamata), now);
    if (!e) return std::unexpected(std::move(e.error()));
    return conservata(json_resp(200, *e), r);
}

void gestori_postazioni(Gestori& g) {
    g.ping = ping;
    g.abbina_postazione = abbina;
    g.chiamata = chiamata;
    // A pairing request comes from a device that has no credentials yet, so its head is checked
    // only against the setting.
    g.teste.abbina_postazione = [](const Richiesta&, Contesto& c) { return ammesse(c); };
    // Lets a signed request be refused on its head, before a body of up to 33,554,432 bytes is
    // read. The handlers still call `autentica` on the complete request afterwards.
    const Controllo firmata = [](const Richiesta& r, Contesto& c) -> std::optional<Rifiuto> {
        if (auto no = ammesse(c)) return no;
        return server::autentica_testa(r, c, crm::devices::KIND_STATION);
    };
    g.teste.ping = firmata;
    g.teste.chiamata = firmata;
}

}  // namespace ingressi::postazioni
