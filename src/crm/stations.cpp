#include "crm/stations.hpp"

#include <algorithm>
#include <string>

#include "crm/devices.hpp"
#include "crm/query.hpp"
#include "util/crypto.hpp"
#include "util/json_depth.hpp"

namespace crm::stations {

namespace {

using store::sql::Value;

// The request id of the generation row: no request carries it.
constexpr std::string_view GENERAZIONE = "";

CrmError illeggibile(std::string_view testo) {
    return CrmError("db/corrupt", "risposta registrata illeggibile: " + std::string(testo));
}

bool esadecimale(const std::string& s, std::size_t n) {
    return s.size() == n && std::ranges::all_of(s, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The generation a row's text holds; none when it does not read as one.
std::optional<Generazione> leggi_generazione(const std::string& testo) {
    const auto j = nlohmann::json::parse(testo, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto epoca = j.find("epoca");
    auto avvio = j.find("avvio");
    auto scarto = j.find("scarto");
    if (epoca == j.end() || !epoca->is_string() || avvio == j.end() || !avvio->is_string() ||
        scarto == j.end() || !scarto->is_number_integer())
        return std::nullopt;
    Generazione g{epoca->get<std::string>(), avvio->get<std::string>(),
                  scarto->get<std::int64_t>()};
    if (!esadecimale(g.epoca, 32)) return std::nullopt;
    return g;
}

std::string testo_generazione(const Generazione& g) {
    return nlohmann::json{{"avvio", g.avvio}, {"epoca", g.epoca}, {"scarto", g.scarto}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<std::optional<nlohmann::json>> eseguita(const Connection& conn, std::int64_t dispositivo,
                                               std::string_view richiesta) {
    if (richiesta == GENERAZIONE) return std::optional<nlohmann::json>();
    // The device itself first; then every other pairing of the same computer (a machine identity
    // is never shared by two computers, and request ids are drawn at random). The joins go in the
    // order written, so each record is found by its primary key.
    static constexpr std::string_view PROPRIA =
        "SELECT response FROM crm_station_requests WHERE device_id = ?1 AND request_id = ?2";
    static constexpr std::string_view ALTRE =
        "SELECT r.response FROM crm_devices questo CROSS JOIN crm_devices altro "
        "CROSS JOIN crm_station_requests r WHERE questo.id = ?1 AND altro.kind = questo.kind "
        "AND altro.mch = questo.mch AND altro.id <> questo.id AND r.device_id = altro.id "
        "AND r.request_id = ?2";
    const Value valori[] = {Value(dispositivo), Value(std::string(richiesta))};
    std::optional<std::string> testo;
    for (std::string_view sql : {PROPRIA, ALTRE}) {
        auto st = conn.prepare(sql);
        if (!st) return std::unexpected(CrmError(st.error()));
        if (auto b = st->bind_all(valori); !b) return std::unexpected(CrmError(b.error()));
        auto riga = st->step();
        if (!riga) return std::unexpected(CrmError(riga.error()));
        if (!*riga) continue;
        auto t = st->get_text(0);
        if (!t) return std::unexpected(CrmError(t.error()));
        testo = std::move(*t);
        break;
    }
    if (!testo) return std::optional<nlohmann::json>();
    nlohmann::json valore;
    try {
        valore = nlohmann::json::parse(*testo);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(illeggibile(e.what()));
    }
    // Replies are written with the bound already held; one nested deeper was not written here,
    // and writing it out again would recurse once per level.
    if (!util::json_depth::within(valore, util::json_depth::MAX_DEPTH + 1))
        return std::unexpected(illeggibile(util::json_depth::TOO_DEEP));
    return std::optional<nlohmann::json>(std::move(valore));
}

Result<void> ricorda(const Connection& conn, std::int64_t dispositivo, std::string_view richiesta,
                     const nlohmann::json& risposta, std::int64_t at) {
    const std::string testo =
        risposta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto r = conn.run(
        "INSERT INTO crm_station_requests (device_id, request_id, response, at) "
        "VALUES (?1, ?2, ?3, ?4)",
        {Value(dispositivo), Value(std::string(richiesta)), Value(testo), Value(at)});
    if (!r) return std::unexpected(CrmError(r.error()));
    return {};
}

Result<void> pulisci(const Connection& conn, std::int64_t limite) {
    auto r = conn.run("DELETE FROM crm_station_requests WHERE at < ?1 AND request_id <> ?2",
                      {Value(limite), Value(std::string(GENERAZIONE))});
    if (!r) return std::unexpected(CrmError(r.error()));
    return {};
}

Result<Generazione> generazione(const Connection& conn, std::int64_t dispositivo,
                                const util::Avvio& ora, std::int64_t adesso) {
    std::int64_t di = 0;
    bool riga_trovata = false;
    std::optional<Generazione> g;
    {
        // Looked up through the devices, so the primary key serves it.
        auto st = conn.prepare(
            "SELECT device_id, response FROM crm_station_requests WHERE request_id = ?1 AND "
            "device_id IN (SELECT id FROM crm_devices)");
        if (!st) return std::unexpected(CrmError(st.error()));
        const Value chiave[] = {Value(std::string(GENERAZIONE))};
        if (auto b = st->bind_all(chiave); !b) return std::unexpected(CrmError(b.error()));
        auto riga = st->step();
        if (!riga) return std::unexpected(CrmError(riga.error()));
        if (*riga) {
            auto d = st->get_int(0);
            auto testo = st->get_text(1);
            if (!d) return std::unexpected(CrmError(d.error()));
            if (!testo) return std::unexpected(CrmError(testo.error()));
            di = *d;
            riga_trovata = true;
            g = leggi_generazione(*testo);
        }
    }
    if (g && util::stesso_avvio(g->avvio, ora.id)) return std::move(*g);
    if (!g) {
        // None yet, or one that no longer reads: a new epoch.
        auto epoca = util::random_hex(16);
        if (!epoca)
            return std::unexpected(
                CrmError("crm/internal", "sorgente casuale del sistema non disponibile"));
        if (riga_trovata) {
            auto via = conn.run(
                "DELETE FROM crm_station_requests WHERE device_id = ?1 AND request_id = ?2",
                {Value(di), Value(std::string(GENERAZIONE))});
            if (!via) return std::unexpected(CrmError(via.error()));
            riga_trovata = false;
        }
        g = Generazione{std::move(*epoca), {}, 0};
    }
    // Another start of the computer. With records to keep, the replay clock goes on from the
    // newest of them by the seconds this start has run, which have surely passed since: a wall
    // clock set forward while the computer was off does not age them (the time it was off does
    // not count, so they only last longer). Without records, or when the start cannot be told
    // (every call would look like a new start), it takes the wall clock's reading.
    std::optional<std::int64_t> ultimo;
    if (!ora.id.empty()) {
        auto st =
            query::prepare(conn, "SELECT max(at) FROM crm_station_requests WHERE request_id <> ?1",
                           {Value(std::string(GENERAZIONE))});
        if (!st) return query::fail(st);
        auto riga = query::step(*st);
        if (!riga) return query::fail(riga);
        if (*riga && !st->is_null(0)) {
            auto m = query::lift(st->get_int(0));
            if (!m) return query::fail(m);
            ultimo = *m;
        }
    }
    g->avvio = ora.id;
    g->scarto = ultimo ? *ultimo : adesso - ora.secondi;
    const std::string testo = testo_generazione(*g);
    auto w = riga_trovata
                 ? conn.run(
                       "UPDATE crm_station_requests SET response = ?3 WHERE device_id = ?1 "
                       "AND request_id = ?2",
                       {Value(di), Value(std::string(GENERAZIONE)), Value(testo)})
                 : conn.run(
                       "INSERT INTO crm_station_requests (device_id, request_id, response, "
                       "at) VALUES (?1, ?2, ?3, 0)",
                       {Value(dispositivo), Value(std::string(GENERAZIONE)), Value(testo)});
    if (!w) return std::unexpected(CrmError(w.error()));
    return std::move(*g);
}

Result<bool> di_tablet(const Connection& conn, std::string_view token) {
    return query::any_row(
        conn, "SELECT 1 FROM crm_devices WHERE token_hash = ?1 AND kind <> ?2",
        {Value(devices::token_hash(token)), Value(std::string(devices::KIND_STATION))});
}

}  // namespace crm::stations
