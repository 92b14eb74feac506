/*
 * Writes, reads and revokes the rows of `crm_devices`. Both pairing functions check their input,
 * insert a row and read it back by its rowid through `get`, so the caller receives what the table
 * holds and not an echo of the arguments. `get` and `list` select COLUMNS and build each `Device`
 * in `from_row`, which reads by position. `find` has its own short select, since the signing
 * secret it needs stays out of `Device`. Failures travel back as `Result` errors from whichever
 * step met them first.
 */
#include "crm/devices.hpp"

#include <fmt/format.h>

#include "crm/query.hpp"
#include "crm/stored.hpp"
#include "util/crypto.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace crm::devices {

namespace {

using query::Value;

// One body for both JSON types. With `ordered_json` the order of the assignments is the order of
// the keys in the output, so moving a line changes the document; plain `json` sorts its keys.
template <class J>
void write_device(J& j, const Device& d) {
    // Both branches must be a J, so an absent value becomes an explicit null and its key stays in
    // the object.
    auto opt = [](const auto& v) { return v ? J(*v) : J(nullptr); };
    j = J::object();
    j["id"] = d.id;
    j["name"] = d.name;
    j["pairedAt"] = d.paired_at;
    j["lastSeenAt"] = opt(d.last_seen_at);
    j["revokedAt"] = opt(d.revoked_at);
    j["clockSkewSeconds"] = opt(d.clock_skew_seconds);
    j["rejectedCount"] = d.rejected_count;
    j["needsPairing"] = d.needs_pairing;
    j["kind"] = d.kind;
    j["appVersion"] = opt(d.app_version);
}

// Shared by `get` and `revoke`, so a missing id reads the same from both.
CrmError not_found() {
    return {"crm/device-not-found", "dispositivo inesistente"};
}

// Code points of valid UTF-8.
std::vector<char32_t> code_points(std::string_view s) {
    // The continuation bytes are read without a bounds check, so the text must have passed
    // `utf8_valido` first, as in `valid_name`; a cut sequence would read past the end.
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length. For C3 A8, C3 is below E0, so n is 2; C3 & 1F is 3, and
        // (3 << 6) | 28 gives E8, the letter è.
        int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

// The rowid belongs to the connection's latest insert, so this must run right after the insert,
// before any other on the same connection.
Result<Device> inserted(const Connection& conn) {
    return get(conn, conn.last_insert_rowid());
}

}  // namespace

void to_json(nlohmann::json& j, const Device& d) {
    write_device(j, d);
}
void to_json(nlohmann::ordered_json& j, const Device& d) {
    write_device(j, d);
}

std::optional<std::string> valid_name(std::string_view name) {
    const auto t = util::unicode::trim(name);
    if (!util::utf8_valido(t)) return std::nullopt;
    // The limit counts code points, not bytes: sixty letters è take 120 bytes and still pass.
    const auto cps = code_points(t);
    if (cps.empty() || cps.size() > NAME_CHARS_MAX) return std::nullopt;
    for (char32_t c : cps)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    return std::string(t);
}

// Pairing stores this value and `find` searches for it, so a change here would leave the stored
// rows unreachable by their tokens.
std::string token_hash(std::string_view token) {
    return util::hex_lower(util::sha256(token));
}

Result<Device> pair(const Connection& conn, std::string_view name, std::string_view token,
                    std::string_view secret, std::string_view now) {
    const auto n = valid_name(name);
    if (!n) return std::unexpected(CrmError::invalid_input("nome del dispositivo non valido"));
    if (token.size() < SECRET_MIN || secret.size() < SECRET_MIN)
        return std::unexpected(CrmError::invalid_input("token o segreto troppo corti"));
    // No kind is named, so the row takes the column's default, and `find` and `list` match it
    // under that value.
    auto ins = query::run(
        conn,
        "INSERT INTO crm_devices (name, token_hash, paired_at, sign_secret) "
        "VALUES (?1, ?2, ?3, ?4)",
        {Value(*n), Value(token_hash(token)), Value(std::string(now)), Value(std::string(secret))});
    if (!ins) return std::unexpected(std::move(ins.error()));
    return inserted(conn);
}

Result<Device> pair_station(const Connection& conn, std::string_view name, std::string_view token,
                            std::string_view secret, std::string_view mch,
                            std::string_view app_version, std::string_view now) {
    const auto n = valid_name(name);
    if (!n) return std::unexpected(CrmError::invalid_input("nome della postazione non valido"));
    if (token.size() < SECRET_MIN || secret.size() < SECRET_MIN || mch.empty())
        return std::unexpected(CrmError::invalid_input("token, segreto o macchina non validi"));
    // The literal kind has to stay equal to KIND_STATION, or callers that pass the constant would
    // not find the row.
    auto ins = query::run(
        conn,
        "INSERT INTO crm_devices (name, token_hash, paired_at, sign_secret, kind, mch, "
        "app_version) VALUES (?1, ?2, ?3, ?4, 'postazione', ?5, ?6)",
        {Value(*n), Value(token_hash(token)), Value(std::string(now)), Value(std::string(secret)),
         Value(std::string(mch)), Value(std::string(app_version))});
    if (ins) return inserted(conn);
    // The insert is tried first and its failure explained afterwards. A live row with the same
    // `mch` turns the error into "crm/station-mch-taken"; a revoked one does not count. If this
    // query itself fails, the insert's own error is returned.
    auto taken = query::prepare(
        conn, "SELECT EXISTS (SELECT 1 FROM crm_devices WHERE mch = ?1 AND revoked_at IS NULL)",
        {Value(std::string(mch))});
    if (taken) {
        auto row = query::step(*taken);
        if (row && *row) {
            auto v = taken->get_int(0);
            if (v && *v != 0)
                return std::unexpected(CrmError(
                    "crm/station-mch-taken", "questa macchina e' gia' collegata come postazione"));
        }
    }
    return std::unexpected(std::move(ins.error()));
}

Result<Device> get(const Connection& conn, std::int64_t id) {
    auto st = query::prepare(conn, fmt::format("SELECT {} FROM crm_devices WHERE id = ?1", COLUMNS),
                             {Value(id)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = query::step(*st);
    if (!row) return std::unexpected(std::move(row.error()));
    // Two levels: the outer test is a failed step, this one a step that worked and found no row.
    if (!*row) return std::unexpected(not_found());
    return from_row(*st);
}

Result<Credenziali> find(const Connection& conn, std::string_view token, std::string_view kind) {
    auto st = query::prepare(
        conn,
        "SELECT id, sign_secret, clock_skew_seconds, mch FROM crm_devices WHERE token_hash = ?1 "
        "AND kind = ?2 AND revoked_at IS NULL AND sign_secret IS NOT NULL",
        {Value(token_hash(token)), Value(std::string(kind))});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = query::step(*st);
    if (!row) return std::unexpected(std::move(row.error()));
    // An unknown token, a revoked device, one of another kind and one without a secret all end
    // here, so the answer does not tell them apart.
    if (!*row) return std::unexpected(CrmError("crm/device-unknown", "dispositivo non collegato"));
    query::Row r(*st);
    Credenziali c{r.integer(0), r.text(1),
                  stored::number(stored::of("crm_devices", "clock_skew_seconds"), st->get_value(2)),
                  r.opt_text(3)};
    // The reads above do not stop at a bad column; the error is looked at once, before the values
    // are handed out.
    if (r.error()) return std::unexpected(*r.error());
    return c;
}

Result<std::vector<Device>> list(const Connection& conn, std::string_view kind) {
    // `revoked_at IS NOT NULL` is 0 for a live row and 1 for a revoked one, so ascending order
    // puts the live ones first.
    auto st = query::prepare(conn,
                             fmt::format("SELECT {} FROM crm_devices WHERE kind = ?1 ORDER BY "
                                         "revoked_at IS NOT NULL, paired_at DESC, id DESC",
                                         COLUMNS),
                             {Value(std::string(kind))});
    if (!st) return std::unexpected(std::move(st.error()));
    return query::collect(*st, [](const Statement& s) { return from_row(s); });
}

Result<void> revoke(const Connection& conn, std::int64_t id, std::string_view now) {
    auto r = query::run(conn,
                        "UPDATE crm_devices SET revoked_at = COALESCE(revoked_at, ?2), "
                        "sign_secret = NULL WHERE id = ?1",
                        {Value(id), Value(std::string(now))});
    if (!r) return r;
    // SQLite counts the rows an UPDATE matches even when their values stay the same, so a second
    // revocation succeeds and zero means that the id does not exist.
    if (conn.changes() == 0) return std::unexpected(not_found());
    return {};
}

// The positions 0 to 9 follow COLUMNS; a column added or moved there must be moved here too.
Result<Device> from_row(const Statement& st) {
    query::Row r(st);
    Device d;
    d.id = r.integer(0);
    d.name = r.text(1);
    // Each value as the judge of its kind reads it (crm/stored.hpp): an instant with no meaning
    // as one no one can read (a revoked device stays revoked), a number or kind as missing.
    d.paired_at = *stored::stamp_text(r.text(2));
    d.last_seen_at = stored::stamp_text(r.opt_text(3));
    d.revoked_at = stored::stamp_text(r.opt_text(4));
    d.clock_skew_seconds =
        stored::number(stored::of("crm_devices", "clock_skew_seconds"), st.get_value(5));
    d.rejected_count =
        stored::number(stored::of("crm_devices", "rejected_count"), st.get_value(6)).value_or(0);
    // Computed by the select from `revoked_at` and `sign_secret`, not stored.
    d.needs_pairing = r.integer(7) != 0;
    d.kind = stored::choice(stored::of("crm_devices", "kind"), r.text(8)).value_or("tablet");
    d.app_version = r.opt_text(9);
    if (r.error()) return std::unexpected(*r.error());
    return d;
}

}  // namespace crm::devices
