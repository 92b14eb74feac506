#include "crm/stations.hpp"

#include <string>

#include "crm/devices.hpp"
#include "util/json_depth.hpp"

namespace crm::stations {

namespace {

using store::sql::Value;

CrmError illeggibile(std::string_view testo) {
    return CrmError("db/corrupt", "risposta registrata illeggibile: " + std::string(testo));
}

}  // namespace

Result<std::optional<nlohmann::json>> eseguita(const Connection& conn, std::int64_t dispositivo,
                                               std::string_view richiesta) {
    auto st = conn.prepare(
        "SELECT response FROM crm_station_requests WHERE device_id = ?1 AND request_id = ?2");
    if (!st) return std::unexpected(CrmError(st.error()));
    const Value valori[] = {Value(dispositivo), Value(std::string(richiesta))};
    if (auto b = st->bind_all(valori); !b) return std::unexpected(CrmError(b.error()));
    auto riga = st->step();
    if (!riga) return std::unexpected(CrmError(riga.error()));
    if (!*riga) return std::optional<nlohmann::json>();
    auto testo = st->get_text(0);
    if (!testo) return std::unexpected(CrmError(testo.error()));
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
    auto r = conn.run("DELETE FROM crm_station_requests WHERE at < ?1", {Value(limite)});
    if (!r) return std::unexpected(CrmError(r.error()));
    return {};
}

Result<bool> ritirata(const Connection& conn, std::string_view token) {
    auto st = conn.prepare(
        "SELECT EXISTS (SELECT 1 FROM crm_devices WHERE token_hash = ?1 AND kind = ?2 AND "
        "(revoked_at IS NOT NULL OR sign_secret IS NULL))");
    if (!st) return std::unexpected(CrmError(st.error()));
    const Value valori[] = {Value(devices::token_hash(token)),
                            Value(std::string(devices::KIND_STATION))};
    if (auto b = st->bind_all(valori); !b) return std::unexpected(CrmError(b.error()));
    auto riga = st->step();
    if (!riga) return std::unexpected(CrmError(riga.error()));
    auto v = st->get_int(0);
    if (!v) return std::unexpected(CrmError(v.error()));
    return *v != 0;
}

}  // namespace crm::stations
