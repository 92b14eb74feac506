#include "crm/backup.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "crm/query.hpp"

namespace crm::backup {

namespace {

using store::sql::Statement;
using store::sql::Value;

constexpr std::string_view PLANS[] = {
    "id", "name", "price_cents", "duration_n", "duration_unit", "rules", "active"};
constexpr std::string_view MEMBERS[] = {
    "id",    "first_name",  "last_name",  "birth_date",  "tax_code",     "sex",
    "email", "phone",       "street",     "postal_code", "city",         "province",
    "notes", "athlete_key", "created_at", "archived_at", "checkin_code", "checkin_pin"};
constexpr std::string_view CERTIFICATES[] = {"id", "member_id", "kind", "expires_on", "created_at"};
constexpr std::string_view SUBSCRIPTIONS[] = {"id",
                                              "member_id",
                                              "plan_id",
                                              "plan_name",
                                              "price_cents",
                                              "duration_n",
                                              "duration_unit",
                                              "start_date",
                                              "end_date",
                                              "renewal_of",
                                              "enrollment_fee_cents",
                                              "cancelled_on",
                                              "cancel_reason",
                                              "refund_cents",
                                              "created_at",
                                              "entries_total"};
constexpr std::string_view SUSPENSIONS[] = {"id", "subscription_id", "from_date", "to_date",
                                            "reason"};
constexpr std::string_view ROOMS[] = {"id",    "name",        "capacity",
                                      "color", "archived_at", "created_at"};
constexpr std::string_view INSTRUCTORS[] = {"id",    "name",        "phone",
                                            "color", "archived_at", "created_at"};
constexpr std::string_view COURSES[] = {"id",
                                        "name",
                                        "description",
                                        "color",
                                        "default_capacity",
                                        "default_duration_min",
                                        "default_room_id",
                                        "default_instructor_id",
                                        "archived_at",
                                        "created_at"};
constexpr std::string_view SERIES[] = {
    "id",        "kind",       "category",      "title",      "notes",        "color",
    "member_id", "start_date", "all_day",       "start_time", "duration_min", "days",
    "freq",      "interval",   "by_weekday",    "until_date", "count",        "created_at",
    "course_id", "room_id",    "instructor_id", "capacity"};
constexpr std::string_view EXCEPTIONS[] = {
    "id",    "series_id", "original_date", "action",  "date",          "start_time", "duration_min",
    "title", "notes",     "done_at",       "room_id", "instructor_id", "capacity"};
constexpr std::string_view BOOKINGS[] = {
    "id",          "series_id",   "occurrence_date", "member_id",    "status",     "forced",
    "promoted_at", "notified_at", "created_at",      "cancelled_at", "attended_at"};
constexpr std::string_view DEVICES[] = {
    "id",           "name",       "token_hash",         "paired_at",
    "last_seen_at", "revoked_at", "clock_skew_seconds", "rejected_count",
    "kind",         "mch",        "app_version"};
constexpr std::string_view VISITS[] = {"id",        "member_id", "at",       "direction",
                                       "source",    "device_id", "warnings", "created_at",
                                       "client_id", "device_at"};

const ExportTable EXPORT_TABLES[] = {
    {"plans", PLANS},
    {"members", MEMBERS},
    {"medical_certificates", CERTIFICATES},
    {"subscriptions", SUBSCRIPTIONS},
    {"subscription_suspensions", SUSPENSIONS},
    {"crm_rooms", ROOMS},
    {"crm_instructors", INSTRUCTORS},
    {"crm_courses", COURSES},
    {"agenda_series", SERIES},
    {"agenda_exceptions", EXCEPTIONS},
    {"crm_bookings", BOOKINGS},
    {"crm_devices", DEVICES},
    {"crm_visits", VISITS},
};

std::string join(std::span<const std::string_view> parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        out += parts[i];
    }
    return out;
}

// At s[i]: the length of the longest prefix of a UTF-8 sequence found there (at least 1) and
// whether it is a whole, valid sequence.
std::pair<std::size_t, bool> utf8_prefix(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return {1, true};
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    std::size_t k = 1;
    for (; k < n && i + k < s.size(); ++k) {
        const unsigned char x = b(i + k);
        if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) break;
    }
    return {k, k == n};
}

// Text for JSON: bytes that are not valid UTF-8 become U+FFFD, one per maximal invalid part.
std::string valid_utf8(std::string s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto [n, ok] = utf8_prefix(s, i);
        if (!ok) break;
        i += n;
    }
    if (i == s.size()) return s;
    std::string out(s, 0, i);
    while (i < s.size()) {
        auto [n, ok] = utf8_prefix(s, i);
        if (ok)
            out.append(s, i, n);
        else
            out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

Json column_json(const Statement& st, int col) {
    sqlite3_stmt* h = st.handle();
    switch (sqlite3_column_type(h, col)) {
        case SQLITE_INTEGER:
            return Json(static_cast<std::int64_t>(sqlite3_column_int64(h, col)));
        case SQLITE_FLOAT:
            return Json(sqlite3_column_double(h, col));
        case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(h, col));
            auto n = static_cast<std::size_t>(sqlite3_column_bytes(h, col));
            return Json(valid_utf8(std::string(p ? p : "", n)));
        }
        default:  // NULL, and BLOB which the schema never holds
            return Json(nullptr);
    }
}

using query::lift;

Result<void> import_into(const Connection& conn, const Json& doc) {
    const Json* version = doc.is_object() && doc.contains("version") ? &doc["version"] : nullptr;
    bool known = false;
    if (version && version->is_number_unsigned()) {
        const auto v = version->get<std::uint64_t>();
        known = v >= 1 && v <= 4;
    } else if (version && version->is_number_integer()) {
        const auto v = version->get<std::int64_t>();
        known = v >= 1 && v <= 4;
    }
    if (!known)
        return std::unexpected(CrmError::invalid_input("versione del backup CRM sconosciuta"));
    auto it = doc.find("tables");
    if (it == doc.end() || !it->is_object())
        return std::unexpected(CrmError::invalid_input("backup CRM senza tabelle"));
    const Json& tables = *it;

    if (auto r = lift(conn.exec("PRAGMA defer_foreign_keys = ON")); !r) return r;

    if (auto r = lift(conn.exec("DELETE FROM crm_station_requests")); !r) return r;
    for (auto t = std::rbegin(EXPORT_TABLES); t != std::rend(EXPORT_TABLES); ++t) {
        if (auto r = lift(conn.exec(fmt::format("DELETE FROM {}", t->name))); !r) return r;
    }
    if (auto r = lift(conn.exec("DELETE FROM crm_settings WHERE key <> 'schema_version'")); !r)
        return r;

    auto settings = rows(tables, "crm_settings");
    if (!settings) return std::unexpected(std::move(settings.error()));
    {
        auto st = lift(conn.prepare("INSERT INTO crm_settings (key, value) VALUES (?1, ?2)"));
        if (!st) return std::unexpected(std::move(st.error()));
        for (const Json* el : *settings) {
            auto text_of = [&](const char* member) -> std::string {
                if (!el->is_object()) return {};
                auto m = el->find(member);
                return m != el->end() && m->is_string() ? m->get<std::string>() : std::string{};
            };
            std::string key = text_of("key");
            if (key.empty() || key == "schema_version") continue;
            const Value params[] = {Value(std::move(key)), Value(text_of("value"))};
            if (auto r = lift(st->bind_all(params)); !r) return r;
            if (auto r = lift(st->run()); !r) return r;
            if (auto r = lift(st->reset()); !r) return r;
        }
    }
    if (auto r =
            lift(conn.exec("INSERT OR IGNORE INTO crm_settings (key, value) VALUES "
                           "('checkin_pin_enabled', '1'), ('checkin_tablet_enabled', '0'), "
                           "('checkin_attendance_enabled', '0'), ('checkin_attendance_since', ''), "
                           "('checkin_port', '8787')"));
        !r)
        return r;

    std::vector<Value> params;
    for (const ExportTable& t : EXPORT_TABLES) {
        std::vector<std::string> ph = placeholders(t.columns.size());
        std::vector<std::string_view> phv(ph.begin(), ph.end());
        auto st = lift(conn.prepare(
            fmt::format("INSERT INTO {} ({}) VALUES ({})", t.name, join(t.columns), join(phv))));
        if (!st) return std::unexpected(std::move(st.error()));
        auto list = rows(tables, t.name);
        if (!list) return std::unexpected(std::move(list.error()));
        for (const Json* row : *list) {
            params.clear();
            for (std::string_view col : t.columns) {
                const Json* v = nullptr;
                if (row->is_object()) {
                    auto m = row->find(col);
                    if (m != row->end()) v = &*m;
                }
                auto sv = to_sql(t.name, col, v);
                if (!sv) return std::unexpected(std::move(sv.error()));
                params.push_back(std::move(*sv));
            }
            if (auto r = lift(st->bind_all(params)); !r) return r;
            if (auto r = lift(st->run()); !r) return r;
            if (auto r = lift(st->reset()); !r) return r;
        }
    }

    auto broken = lift(conn.scalar("SELECT count(*) FROM pragma_foreign_key_check"));
    if (!broken) return std::unexpected(std::move(broken.error()));
    std::int64_t n = 0;
    if (*broken && std::holds_alternative<std::int64_t>(**broken))
        n = std::get<std::int64_t>(**broken);
    if (n > 0)
        return std::unexpected(CrmError::invalid_input(
            fmt::format("backup CRM incoerente: {} riferimenti senza destinazione", n)));
    return {};
}

}  // namespace

std::span<const ExportTable> export_tables() {
    return EXPORT_TABLES;
}

std::vector<std::string> placeholders(std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 1; i <= n; ++i) out.push_back(fmt::format("?{}", i));
    return out;
}

Result<std::vector<const Json*>> rows(const Json& tables, std::string_view table) {
    std::vector<const Json*> out;
    auto it = tables.find(table);
    if (it == tables.end()) return out;
    if (!it->is_array())
        return std::unexpected(
            CrmError::invalid_input(fmt::format("la tabella {} non e' un elenco", table)));
    out.reserve(it->size());
    for (const Json& el : *it) out.push_back(&el);
    return out;
}

Result<Value> to_sql(std::string_view table, std::string_view column, const Json* value) {
    if (!value || value->is_null()) {
        if (table == "crm_devices" && column == "kind") return Value(std::string("tablet"));
        return Value(std::monostate{});
    }
    if (value->is_string()) return Value(value->get<std::string>());
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Value(static_cast<std::int64_t>(u));
    } else if (value->is_number_integer()) {
        return Value(value->get<std::int64_t>());
    }
    return std::unexpected(CrmError::invalid_input(
        fmt::format("valore non ammesso in {}.{}: {}", table, column,
                    value->dump(-1, ' ', false, Json::error_handler_t::replace))));
}

Result<Json> crm_export(const Connection& conn) {
    Json tables = Json::object();
    {
        auto st = lift(conn.prepare(
            "SELECT key, value FROM crm_settings WHERE key <> 'schema_version' ORDER BY key"));
        if (!st) return std::unexpected(std::move(st.error()));
        Json list = Json::array();
        auto walked = query::each_row(*st, [&](query::Row&) {
            Json row = Json::object();
            // Both columns as text, whatever their storage class.
            for (int c = 0; c < 2; ++c) {
                auto p = reinterpret_cast<const char*>(sqlite3_column_text(st->handle(), c));
                auto n = static_cast<std::size_t>(sqlite3_column_bytes(st->handle(), c));
                row[c == 0 ? "key" : "value"] = valid_utf8(std::string(p ? p : "", n));
            }
            list.push_back(std::move(row));
        });
        if (!walked) return std::unexpected(std::move(walked.error()));
        tables["crm_settings"] = std::move(list);
    }
    for (const ExportTable& t : EXPORT_TABLES) {
        auto st = lift(
            conn.prepare(fmt::format("SELECT {} FROM {} ORDER BY id", join(t.columns), t.name)));
        if (!st) return std::unexpected(std::move(st.error()));
        Json list = Json::array();
        auto walked = query::each_row(*st, [&](query::Row&) {
            Json row = Json::object();
            for (std::size_t c = 0; c < t.columns.size(); ++c)
                row.emplace(std::string(t.columns[c]), column_json(*st, static_cast<int>(c)));
            list.push_back(std::move(row));
        });
        if (!walked) return std::unexpected(std::move(walked.error()));
        tables[std::string(t.name)] = std::move(list);
    }
    Json doc = Json::object();
    doc["version"] = EXPORT_VERSION;
    doc["tables"] = std::move(tables);
    return doc;
}

Result<void> crm_import(const Connection& conn, const Json& document) {
    return store::sql::transazione(
        conn, [&](const Connection& c) -> Result<void> { return import_into(c, document); });
}

}  // namespace crm::backup
