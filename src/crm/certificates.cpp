// The members' medical certificates: one row per certificate handed in; the current one is the
// certificate that expires last, ties going to the highest id.

#include <utility>

#include <fmt/format.h>

#include "crm/members.hpp"
#include "crm/query.hpp"
#include "crm/stored.hpp"
#include "util/utf8.hpp"

namespace crm::members {

namespace {

using query::lift;
using store::sql::Value;

constexpr const stored::Column& CERT_KIND = stored::of("medical_certificates", "kind");
constexpr const stored::Column& CERT_EXPIRY = stored::of("medical_certificates", "expires_on");

}  // namespace

namespace {
template <class J>
void write_Certificate(J& j, const Certificate& c) {
    j = J{{"id", c.id},
          {"memberId", c.member_id},
          {"kind", c.kind},
          {"expiresOn", c.expires_on},
          {"createdAt", c.created_at}};
    if (!c.kept.empty()) j["kept"] = J(c.kept);
}
}  // namespace

void to_json(nlohmann::json& j, const Certificate& c) {
    write_Certificate(j, c);
}
void to_json(nlohmann::ordered_json& j, const Certificate& c) {
    write_Certificate(j, c);
}

Result<Certificate> cert_from_row(const Statement& st, int f) {
    auto id = lift(query::int_of(st, f));
    if (!id) return std::unexpected(std::move(id.error()));
    auto member = lift(query::int_of(st, f + 1));
    if (!member) return std::unexpected(std::move(member.error()));
    auto kind = lift(query::text_of(st, f + 2));
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto expires = lift(query::text_of(st, f + 3));
    if (!expires) return std::unexpected(std::move(expires.error()));
    auto created = lift(query::text_of(st, f + 4));
    if (!created) return std::unexpected(std::move(created.error()));
    // The expiry as the judge reads it; missing ("", or a text with no meaning) reads as "": a
    // certificate without an expiry, which the checks count as not valid. What has no meaning is
    // kept for the form.
    Certificate c{*id,
                  *member,
                  *kind,
                  stored::date_text(*expires).value_or(std::string()),
                  *stored::stamp_text(std::move(*created)),
                  {}};
    stored::keep_if(c.kept, "kind", CERT_KIND, Value(std::move(*kind)));
    stored::keep_if(c.kept, "expiresOn", CERT_EXPIRY, Value(std::move(*expires)));
    return c;
}

namespace {
Result<Certificate> certificate_by_id(const Connection& conn, std::int64_t id) {
    static const std::string sql =
        fmt::format("SELECT {} FROM medical_certificates WHERE id = ?1", CERT_COLUMNS);
    auto st = query::prepare(conn, sql, {Value(id)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::unexpected(CrmError("crm/certificate-not-found", "certificato inesistente"));
    return cert_from_row(*st);
}
}  // namespace

Result<Certificate> update_certificate(const Connection& conn, std::int64_t id,
                                       const CertificateInput& input,
                                       std::span<const std::string> keep) {
    if (auto c = certificate_by_id(conn, id); !c) return c;
    const bool keep_kind = stored::kept(keep, "kind");
    const bool keep_expiry = stored::kept(keep, "expiresOn");
    if (!keep_kind && input.kind != NON_COMPETITIVE && input.kind != COMPETITIVE)
        return std::unexpected(CrmError::invalid_input("tipo di certificato sconosciuto: " +
                                                       util::citazione(input.kind)));
    std::string expiry;
    if (!keep_expiry) {
        auto expires = parse_date("expiresOn", input.expires_on);
        if (!expires) return std::unexpected(std::move(expires.error()));
        expiry = expires->to_string();
    }
    // A kept column is not named: the schema's checks look only at the columns a statement sets.
    if (auto r = query::run(
            conn,
            fmt::format("UPDATE medical_certificates SET {}{}id = id WHERE id = ?3",
                        keep_kind ? "" : "kind = ?1, ", keep_expiry ? "" : "expires_on = ?2, "),
            {Value(input.kind), Value(expiry), Value(id)});
        !r)
        return std::unexpected(std::move(r.error()));
    return certificate_by_id(conn, id);
}

Result<std::vector<Certificate>> unreadable_certificates(const Connection& conn,
                                                         std::int64_t member_id) {
    static const std::string sql = fmt::format(
        "SELECT {} FROM medical_certificates WHERE member_id = ?1 ORDER BY id", CERT_COLUMNS);
    auto st = query::prepare(conn, sql, {Value(member_id)});
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<Certificate> out;
    auto walked = query::each_row(*st, [&](query::Row&) -> Result<void> {
        auto c = cert_from_row(*st);
        if (!c) return std::unexpected(std::move(c.error()));
        if (c->unreadable()) out.push_back(std::move(*c));
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

Result<Certificate> add_certificate(const Connection& conn, std::int64_t member_id,
                                    const CertificateInput& input, std::string_view now) {
    if (auto m = get(conn, member_id); !m) return std::unexpected(std::move(m.error()));
    if (input.kind != NON_COMPETITIVE && input.kind != COMPETITIVE)
        return std::unexpected(CrmError::invalid_input("tipo di certificato sconosciuto: " +
                                                       util::citazione(input.kind)));
    auto expires = parse_date("expiresOn", input.expires_on);
    if (!expires) return std::unexpected(std::move(expires.error()));

    if (auto r = query::run(conn,
                            "INSERT INTO medical_certificates (member_id, kind, expires_on, "
                            "created_at) VALUES (?1, ?2, ?3, ?4)",
                            {Value(member_id), Value(input.kind), Value(expires->to_string()),
                             Value(std::string(now))});
        !r)
        return std::unexpected(std::move(r.error()));

    static const std::string sql =
        fmt::format("SELECT {} FROM medical_certificates WHERE id = ?1", CERT_COLUMNS);
    auto st = query::prepare(conn, sql, {Value(conn.last_insert_rowid())});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row)  // the row just inserted: only a broken database loses it
        return std::unexpected(
            CrmError(store::StoreError::io("certificato appena inserito non trovato")));
    return cert_from_row(*st);
}

Result<void> delete_certificate(const Connection& conn, std::int64_t id) {
    if (auto r = query::run(conn, "DELETE FROM medical_certificates WHERE id = ?1", {Value(id)});
        !r)
        return r;
    if (conn.changes() == 0)
        return std::unexpected(CrmError("crm/certificate-not-found", "certificato inesistente"));
    return {};
}

namespace {
// Whether `c`, read after `best` in the order of expiry then id, is the latest of the two: the
// expiries as the judge reads them (missing as "", before every date), the later row on a tie.
bool later_or_same(std::string_view c, std::string_view best) {
    return c >= best;
}
}  // namespace

Result<std::optional<Certificate>> latest_certificate(const Connection& conn,
                                                      std::int64_t member_id) {
    // Every certificate of the member (a few), the latest by its expiry as the judge reads it: a
    // stored text with no meaning does not stand before a date, wherever its bytes sort.
    static const std::string sql = fmt::format(
        "SELECT {} FROM medical_certificates WHERE member_id = ?1 ORDER BY expires_on, id",
        CERT_COLUMNS);
    auto st = query::prepare(conn, sql, {Value(member_id)});
    if (!st) return std::unexpected(std::move(st.error()));
    std::optional<Certificate> best;
    auto walked = query::each_row(*st, [&](query::Row&) -> Result<void> {
        auto c = cert_from_row(*st);
        if (!c) return std::unexpected(std::move(c.error()));
        if (!best || later_or_same(c->expires_on, best->expires_on)) best = std::move(*c);
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return best;
}

Result<std::map<std::int64_t, Certificate>> latest_certificates(const Connection& conn) {
    // One walk of the (member_id, expires_on) index: a member's rows come by expiry, then id, so
    // the last one of each member is its latest.
    static const std::string sql = fmt::format(
        "SELECT {} FROM medical_certificates ORDER BY member_id, expires_on, id", CERT_COLUMNS);
    auto st = query::prepare(conn, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    std::map<std::int64_t, Certificate> out;
    auto walked = query::each_row(*st, [&](query::Row&) -> Result<void> {
        auto c = cert_from_row(*st);
        if (!c) return std::unexpected(std::move(c.error()));
        const auto member = c->member_id;
        const auto at = out.find(member);
        if (at == out.end())
            out.emplace_hint(out.end(), member, std::move(*c));
        else if (later_or_same(c->expires_on, at->second.expires_on))
            at->second = std::move(*c);
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

Result<std::unordered_map<std::int64_t, std::string>> latest_expiries(
    const Connection& conn, std::optional<std::span<const std::int64_t>> member_ids) {
    // The (member_id, expires_on) index holds both columns and the id: a member's rows come by
    // expiry, then id, without reading the table, and the last one is the latest.
    static constexpr std::string_view every =
        "SELECT member_id, expires_on FROM medical_certificates ORDER BY member_id, expires_on, id";
    static constexpr std::string_view some =
        "SELECT member_id, expires_on FROM medical_certificates "
        "WHERE member_id IN (SELECT value FROM json_each(?1)) ORDER BY member_id, expires_on, id";
    auto st = member_ids ? query::prepare(conn, some, {query::id_list(member_ids)})
                         : query::prepare(conn, every);
    if (!st) return std::unexpected(std::move(st.error()));
    std::unordered_map<std::int64_t, std::string> out;
    auto walked = query::each_row(*st, [&](query::Row& row) {
        const auto member = row.integer(0);
        auto expiry = stored::date_text(row.text(1)).value_or(std::string());
        const auto [at, added] = out.try_emplace(member, expiry);
        if (!added && later_or_same(expiry, at->second)) at->second = std::move(expiry);
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

}  // namespace crm::members
