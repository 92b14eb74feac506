#pragma once
// The main workstation's side of the workstations network: pairing a secondary by a one-time code
// ("/api/postazione/abbina", unsigned), its signed ping ("/api/postazione/ping") and the forwarded
// data call ("/api/postazione/chiamata"), executed on this computer's store. A writing call runs
// in one transaction with its replay record, so a request repeated under the same request id is
// answered from the record instead of writing twice.
//
// Every route first checks the workstations switch (before authentication), and every request of
// a paired workstation must carry exactly this computer's version text and schema pair. The
// switch and the device are read on a connection that only reads, so the ping and the forwarded
// calls still answer while a restore replaces the data (the ping's reply then says so with
// "ripristino": true); a pairing is refused meanwhile (503 "unavailable", its code not spent). A
// secondary names its machine in the header "X-QV-Macchina" of its pairing request: 64
// lower-case hexadecimal characters, the same at every pairing of that computer, so that a new
// pairing replaces the older one.
//
// Bodies are read strictly: one JSON object, exactly the listed members, none given twice, the
// right types (null is a wrong type), nothing but white space after it; the schema pair is two
// integers in the signed 64-bit range (6.0 is no integer). When a body does not read, its header
// view (`versione`, `schema`) still decides between the version refusal and "bad-request".
//
// The pairing reply: {"certFingerprint", "epoca" (the replay record's epoch, crm/stations.hpp),
// "principale": {"nome"}, "signSecret", "token"}. Credentials travel only in it: no refusal,
// log, event or record carries them.
// None of these handlers writes diagnostics.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "assets/shell_config.hpp"
#include "crm/error.hpp"
#include "crm/schema.hpp"
#include "ingressi/contesto.hpp"
#include "ingressi/risposta.hpp"
#include "postazioni/chiamata.hpp"
#include "store/store.hpp"
#include "util/errore.hpp"

namespace ingressi::postazioni {

inline constexpr std::string_view VERSIONE = assets::version_text;
inline constexpr std::int64_t SCHEMA_STORE = store::STORE_SCHEMA_VERSION;
inline constexpr std::int64_t SCHEMA_CRM = crm::schema::CURRENT_VERSION;
inline constexpr std::size_t VERSIONE_MASSIMA = 32;  // bytes
// The header of the pairing request that names the secondary's machine, and the key under which
// the secondary derives that name from its machine id.
inline constexpr std::string_view INTESTAZIONE_MACCHINA = "X-QV-Macchina";
inline constexpr std::string_view CHIAVE_MACCHINA = "qv-bravon-postazione";

using Coppia = std::pair<std::int64_t, std::int64_t>;
// A schema pair, or none when the value is not two signed 64-bit integers.
using Schema = std::optional<Coppia>;

struct CorpoAbbina {
    std::string codice;
    std::string nome;
    std::string versione;
    Coppia schema;
};
// What matters of a pairing body that is not a CorpoAbbina.
struct TestataAbbina {
    std::string codice;
    std::string versione;
    Schema schema;
};
struct CorpoPing {
    std::string versione;
    Coppia schema;
};
// What matters of a ping or call body that does not read: its version and schema.
struct Testata {
    std::string versione;
    Schema schema;
};
struct CorpoChiamata {
    std::string id_richiesta;
    std::string versione;
    Coppia schema;
    ::postazioni::chiamata::Chiamata chiamata;
};

// The body readers; the failure is a short text for tests, never sent to the peer.
std::expected<CorpoAbbina, std::string> leggi_abbina(std::string_view corpo);
std::expected<TestataAbbina, std::string> leggi_testata_abbina(std::string_view corpo);
std::expected<CorpoPing, std::string> leggi_ping(std::string_view corpo);
std::expected<Testata, std::string> leggi_testata(std::string_view corpo);
std::expected<CorpoChiamata, std::string> leggi_chiamata(std::string_view corpo);

// 64 lower-case hexadecimal characters.
bool macchina_ben_fatta(std::string_view testo);

// The workstations switch: none when on; 503 "unavailable" (store unreachable), 500 "internal"
// (the setting cannot be read) or 503 "disabled", none charged.
std::optional<Rifiuto> ammesse(Contesto& c);
// None when the version is exactly VERSIONE and the schema [SCHEMA_STORE, SCHEMA_CRM]; else 409
// {"error":"postazione/versione","versionePrincipale":VERSIONE}, uncharged.
std::optional<Rifiuto> stessa_versione(std::string_view versione, const Schema& schema);
// The version this main names and compares: VERSIONE, unless the test bridge made it answer as a
// build of another version (`versione_di_prova`, an older main for the workstation tests).
std::string versione_principale();
void versione_di_prova(std::optional<std::string> versione);
// The standing of an authenticated workstation: a version over 32 bytes is 400 "bad-request";
// otherwise the version is recorded as the device's `app_version` (its outcome ignored) and then
// compared by `stessa_versione`. None charged.
std::optional<Rifiuto> postazione_in_regola(Contesto& c, std::int64_t dispositivo,
                                            std::string_view versione, const Schema& schema);
// {"errore": {"code", "message"}}.
nlohmann::json errore_operazione(util::Errore e);

// The failure of a writing call, carried out of its transaction (which it rolls back).
struct Operazione {
    util::Errore errore;  // the call failed: 200 with "errore"
};
struct Interna {
    crm::CrmError errore;  // the record or the transaction failed: 500 "internal"
};
struct Fallita {
    std::variant<Operazione, Interna> v;
    Fallita(Operazione o) : v(std::move(o)) {}  // NOLINT(google-explicit-constructor)
    Fallita(Interna i) : v(std::move(i)) {}     // NOLINT(google-explicit-constructor)
    // A failed BEGIN or COMMIT.
    Fallita(store::StoreError e)  // NOLINT(google-explicit-constructor)
        : v(Interna{crm::CrmError(e)}) {}
};

// The closure `Archivio::store` takes: runs `op` at most once with the store and leaves its result
// in `slot`; an empty slot afterwards counts as an unreachable store.
template <class T, class Op>
std::function<void(store::Store&)> sullo_store(Op op, std::optional<T>& slot) {
    return [op = std::move(op), &slot](store::Store& s) mutable {
        if (!slot) slot.emplace(op(s));
    };
}

// A forwarded `crm_settings_set` keeps this computer's tablet switch and port: its
// "checkinTabletEnabled" and "checkinPort" are replaced by the stored ones. Any other call passes
// unchanged. The failure is the settings' read error.
crm::Result<::postazioni::chiamata::Chiamata> tablet_del_principale(
    const store::sql::Connection& conn, ::postazioni::chiamata::Chiamata c);

// Runs the call of device `dispositivo` with the instant of `now`: a reading call on a connection
// that only reads, as the main's own reads (the writing one for a call that tries its change
// there); a writing call in one transaction with its replay lookup (by device or by the same
// computer), the settings guard, the call, its record and the purge of records older than a day,
// both on the replay clock of `crm::stations` (the context's boot clock). While a restore replaces
// the data, reads answer the data as it was, and a write is answered from its replay record when
// it ran before, else with the restore's error ({"errore"}): the record is always looked up before
// a write is refused, so the refusal never leaves a write that ran taken for one that did not. The
// body of a 200 reply ({"ok"} or {"errore"}), or 503 "unavailable" / 500 "internal".
std::expected<nlohmann::json, Rifiuto> esegui(Contesto& c, std::int64_t dispositivo,
                                              std::string_view id_richiesta,
                                              ::postazioni::chiamata::Chiamata chiamata,
                                              std::int64_t now);

Esito abbina(const Richiesta& r, Contesto& c, std::int64_t now);
Esito ping(const Richiesta& r, Contesto& c, std::int64_t now);
Esito chiamata(const Richiesta& r, Contesto& c, std::int64_t now);

// The three handlers in their seats; the others stay as they are.
void gestori_postazioni(Gestori& g);

}  // namespace ingressi::postazioni
