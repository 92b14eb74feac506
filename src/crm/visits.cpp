/*
 * Turns a passage through the entrance into a row of `crm_visits` and reads such rows back as
 * JSON-ready values. `insert` is the centre: it validates, looks for a close earlier row, works
 * out the warnings, writes the row, then has the member's whole day renumbered and the attendance
 * recomputed. `register_by_key` and `register_queued` settle the member or a repeated upload first
 * and then hand over to it. Full visits are read through `from_row`, whether for one id, a day or
 * a member, and `answer` wraps one with its member. Nothing is remembered between calls: a failure
 * midway returns at once, and undoing earlier writes is left to the caller's transaction.
 */
#include "crm/visits.hpp"

#include <algorithm>
#include <set>

#include "crm/answer.hpp"
#include "crm/attendance.hpp"
#include "crm/query.hpp"
#include "crm/stored.hpp"
#include "crm/subscriptions.hpp"

namespace crm::visits {

namespace {

using query::lift;
using store::sql::Value;

// ---- JSON ----

template <class J>
void visit_json(J& j, const Visit& v) {
    // `J` is `nlohmann::json` or `nlohmann::ordered_json`, so both `to_json` overloads share one
    // body. The ordered type keeps the keys in the order of these assignments while the plain one
    // sorts them, so moving a line changes the ordered output.
    j = J::object();
    j["id"] = v.id;
    j["memberId"] = v.member_id;
    j["at"] = v.at;
    j["direction"] = v.direction;
    j["source"] = v.source;
    j["deviceId"] = or_null<J>(v.device_id);
    j["warnings"] = v.warnings;
}

template <class J>
void line_json(J& j, const VisitLine& l) {
    j = J::object();
    J visit;
    visit_json(visit, l.visit);
    j["visit"] = std::move(visit);
    j["memberName"] = l.member_name;
    j["phone"] = or_null<J>(l.phone);
}

template <class J>
void day_json(J& j, const DayView& d) {
    // Starting from `J::array()` makes a day without visits come out as `[]`; a
    // default-constructed `J` would come out as `null`.
    auto lines = [](const std::vector<VisitLine>& list) {
        J arr = J::array();
        for (const auto& l : list) {
            J one;
            line_json(one, l);
            arr.push_back(std::move(one));
        }
        return arr;
    };
    j = J::object();
    j["visits"] = lines(d.visits);
    j["inside"] = lines(d.inside);
}

template <class J>
void registered_json(J& j, const Registered& r) {
    j = J::object();
    J visit;
    visit_json(visit, r.visit);
    j["visit"] = std::move(visit);
    J member = J::object();
    member["id"] = r.member.id;
    member["firstName"] = r.member.first_name;
    member["lastName"] = r.member.last_name;
    member["phone"] = or_null<J>(r.member.phone);
    j["member"] = std::move(member);
    j["direction"] = r.direction;
    j["warnings"] = r.warnings;
    j["duplicate"] = r.duplicate;
    // The key is left out when there is nothing to say, so a reader of the JSON must take a
    // missing `unreadable` as none.
    if (!r.unreadable.empty()) j["unreadable"] = r.unreadable;
}

// ---- Reading ----

// A stored pass's instant as crm::stored reads it (a blank in place of the "T" too), with its
// time of day.
std::optional<At> stored_at(std::string_view at) {
    const auto i = stored::instant(at);
    // A text can yield a day without a time of day. Such a pass can be neither ordered nor
    // measured in seconds, so it counts as having no instant at all.
    if (!i || !i->seconds) return std::nullopt;
    return At{i->day, *i->seconds};
}

// A pass's instant as it is registered: exactly YYYY-MM-DDTHH:MM:SS.
std::optional<At> read_at(std::string_view at) {
    // `stored_at` also accepts a blank between date and time, so the strict form is checked here
    // first: "2025-03-10 18:00:00" has 19 characters but is refused for its blank. The length test
    // comes before `at[10]`, which keeps the index within the text.
    if (at.size() != 19 || at[10] != 'T') return std::nullopt;
    return stored_at(at);
}

// `dump` throws on text that is not valid UTF-8. The passage is then stored with an empty list
// rather than the exception leaving a function whose callers expect a `Result`.
std::string write_warnings(const std::vector<std::string>& warnings) {
    try {
        return nlohmann::json(warnings).dump();
    } catch (const nlohmann::json::exception&) {
        return "[]";
    }
}

// Meant for statements that always give one row, such as `count(*)` without GROUP BY. The step is
// checked for failure but not for a missing row, so a query that may find nothing does not belong
// here.
Result<std::int64_t> count(const Connection& conn, std::string_view sql,
                           std::initializer_list<Value> params) {
    auto st = query::prepare(conn, sql, params);
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    return lift(query::int_of(*st, 0));
}

// The stored visit of the member's day less than a minute from `second`, or none.
Result<std::optional<std::int64_t>> duplicate_of(const Connection& conn, std::int64_t member_id,
                                                 const std::string& day, std::int64_t second) {
    auto st = query::prepare(conn,
                             "SELECT id, at FROM crm_visits WHERE member_id = ?1 AND "
                             "substr(at,1,10) = ?2 ORDER BY at, id",
                             {Value(member_id), Value(day)});
    if (!st) return std::unexpected(std::move(st.error()));
    // The rows are walked in order of time and the first one close enough wins. With a new pass at
    // 10:00:00 (second 36000), one stored at 10:00:59 has gap 59 and matches, while one at
    // 10:01:00 has gap 60 and does not. Only the same day is searched, so 23:59:50 and 00:00:10 of
    // the next day are two passages although 20 seconds apart.
    for (;;) {
        auto row = lift(st->step());
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::optional<std::int64_t>{};
        auto at = lift(query::text_of(*st, 1));
        if (!at) return std::unexpected(std::move(at.error()));
        const auto stored = stored_at(*at);
        // A stored time that cannot be read has no distance to measure. It is passed over, so that
        // one such row does not block the member's registrations for that day.
        if (!stored) continue;
        const auto gap = stored->second - second;
        if (gap > -DUPLICATE_SECONDS && gap < DUPLICATE_SECONDS) {
            auto id = lift(query::int_of(*st, 0));
            if (!id) return std::unexpected(std::move(id.error()));
            return std::optional<std::int64_t>(*id);
        }
    }
}

// Whether the membership covers day `d` for a passage at `at` (an entry when `entry`).
Result<bool> covers(const Connection& conn, const subscriptions::Sub& s,
                    const std::vector<subscriptions::Sub>& list, std::int64_t member_id, Date d,
                    std::string_view at, bool entry) {
    if (s.start_date > d) return false;
    // The day of cancellation is itself no longer covered, whereas the start day above and the
    // effective end below both are.
    if (s.cancelled_on && d >= *s.cancelled_on) return false;
    // Both ends of a suspension belong to it, and one without `to_date` goes on with no end.
    for (const auto& susp : s.suspensions)
        if (susp.from_date <= d && (!susp.to_date || d <= *susp.to_date)) return false;
    if (d > subscriptions::effective_end(s, d)) return false;
    if (s.entries_total) {
        const Date until = subscriptions::entries_until(s, list, d);
        // Entries are counted only up to `at`, so a passage uploaded late is judged by what had
        // been used at its own time, not by later visits. The count trusts the stored 'in' values,
        // which is why the directions of a day must be derived again after each change to its
        // visits.
        auto used = count(conn,
                          "SELECT count(*) FROM crm_visits WHERE member_id = ?1 AND direction = "
                          "'in' AND substr(at,1,10) >= ?2 AND substr(at,1,10) <= ?3 AND at <= ?4",
                          {Value(member_id), Value(s.start_date.to_string()),
                           Value(until.to_string()), Value(std::string(at))});
        if (!used) return std::unexpected(std::move(used.error()));
        // The passage being judged is not stored yet, so an entry adds itself. With 10 entries
        // allowed and 9 used, 9 + 1 is not above 10 and the day is covered; with 10 used, 11 is.
        // An exit adds nothing, so the member leaving on the tenth entry is still covered.
        if (*used + (entry ? 1 : 0) > *s.entries_total) return false;
    }
    return true;
}

CrmError bad_at() {
    return CrmError::invalid_input("orario non valido: serve AAAA-MM-GGTHH:MM:SS");
}

}  // namespace

// The JSON library finds these overloads through the namespace of their argument, so they have to
// stay in `crm::visits` beside the types.
void to_json(nlohmann::json& j, const Visit& v) {
    visit_json(j, v);
}
void to_json(nlohmann::ordered_json& j, const Visit& v) {
    visit_json(j, v);
}
void to_json(nlohmann::json& j, const VisitLine& l) {
    line_json(j, l);
}
void to_json(nlohmann::ordered_json& j, const VisitLine& l) {
    line_json(j, l);
}
void to_json(nlohmann::json& j, const DayView& d) {
    day_json(j, d);
}
void to_json(nlohmann::ordered_json& j, const DayView& d) {
    day_json(j, d);
}
void to_json(nlohmann::json& j, const Registered& r) {
    registered_json(j, r);
}
void to_json(nlohmann::ordered_json& j, const Registered& r) {
    registered_json(j, r);
}

CrmError visit_not_found() {
    return CrmError("crm/visit-not-found", "passaggio inesistente");
}

Result<At> parse_at(std::string_view at) {
    auto r = read_at(at);
    if (!r) return std::unexpected(bad_at());
    return *r;
}

// The offsets follow the order of `COLUMNS`. `DAY_SQL` repeats the same seven columns and `day`
// reads its own from index 7, so a column added to one must be added to the others and those
// indexes moved.
Result<Visit> from_row(const Statement& st, int first) {
    Visit v;
    auto id = lift(query::int_of(st, first));
    auto member = lift(query::int_of(st, first + 1));
    auto at = lift(query::text_of(st, first + 2));
    auto direction = lift(query::text_of(st, first + 3));
    auto source = lift(query::text_of(st, first + 4));
    auto device = lift(query::opt_int_of(st, first + 5));
    auto warnings = lift(query::text_of(st, first + 6));
    // All columns are read before any is checked; when several fail, the leftmost one gives the
    // error.
    if (!id) return std::unexpected(std::move(id.error()));
    if (!member) return std::unexpected(std::move(member.error()));
    if (!at) return std::unexpected(std::move(at.error()));
    if (!direction) return std::unexpected(std::move(direction.error()));
    if (!source) return std::unexpected(std::move(source.error()));
    if (!device) return std::unexpected(std::move(device.error()));
    if (!warnings) return std::unexpected(std::move(warnings.error()));
    v.id = *id;
    v.member_id = *member;
    // As the judge reads them: a local time in its program form (one no one can read, "1970-01-01
    // T00:00:00", when it has no meaning), the warnings the program knows.
    v.at = stored::wall_time_text(*at).value_or(std::string(stored::NO_WALL_TIME));
    v.direction = std::move(*direction);
    v.source = std::move(*source);
    v.device_id = *device;
    v.warnings = stored::codes(stored::of("crm_visits", "warnings"), std::move(*warnings));
    return v;
}

Result<Visit> load(const Connection& conn, std::int64_t visit_id) {
    auto st = query::prepare(conn, fmt::format("SELECT {} FROM crm_visits WHERE id = ?1", COLUMNS),
                             {Value(visit_id)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    // A step that succeeds without a row means the id does not exist, which is reported as an
    // error of its own and not as a database failure.
    if (!*row) return std::unexpected(visit_not_found());
    return from_row(*st);
}

Result<Registered> answer(const Connection& conn, const Visit& visit, bool duplicate) {
    auto m = members::summary(conn, visit.member_id);
    if (!m) return std::unexpected(std::move(m.error()));
    Registered r;
    r.member = std::move(*m);
    r.direction = visit.direction;
    r.warnings = visit.warnings;
    r.duplicate = duplicate;
    r.visit = visit;
    // A warning with a row of the member behind it that cannot be read: said as its page says it.
    for (const auto& w : r.warnings) {
        // Starts as false, so a warning of any other kind adds nothing to `unreadable`. The rows
        // are looked up now while the warnings are those stored with the visit, so answering the
        // same visit again later can give a different `unreadable`.
        Result<bool> behind = false;
        if (w == WARNING_SUBSCRIPTION) {
            auto u = subscriptions::unreadable(conn, visit.member_id);
            behind = u ? Result<bool>(!u->empty()) : std::unexpected(std::move(u.error()));
        } else if (w == WARNING_CERTIFICATE) {
            auto u = members::unreadable_certificates(conn, visit.member_id);
            behind = u ? Result<bool>(!u->empty()) : std::unexpected(std::move(u.error()));
        }
        if (!behind) return std::unexpected(std::move(behind.error()));
        if (*behind) r.unreadable.push_back(w);
    }
    return r;
}

Result<std::vector<std::string>> warnings_for(const Connection& conn, std::int64_t member_id,
                                              std::string_view at) {
    auto parsed = parse_at(at);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const Date d = parsed->date;
    const std::string day = d.to_string();

    // All the member's memberships are loaded together because `covers` hands the whole list to
    // `entries_until` for each one it judges.
    auto subs = subscriptions::load(conn, member_id, subscriptions::EntryDays::read, Texts::listed);
    if (!subs) return std::unexpected(std::move(subs.error()));

    // Must run before the passage is stored, or it would count itself. A row with the same `at`
    // counts as earlier.
    auto before = count(conn,
                        "SELECT count(*) FROM crm_visits WHERE member_id = ?1 AND "
                        "substr(at,1,10) = ?2 AND at <= ?3",
                        {Value(member_id), Value(day), Value(std::string(at))});
    if (!before) return std::unexpected(std::move(before.error()));
    // An even number of earlier passages means the member is outside, so this one is an entry.
    // With visits at 07:50 and 09:10, a passage at 18:00 finds 2 and is an entry; one at 08:30
    // finds 1 and is an exit.
    const bool entry = *before % 2 == 0;

    std::vector<std::string> out;
    bool covered = false;
    // One covering membership is enough, and stopping at it spares the entry counts of the rest.
    for (const auto& s : *subs) {
        auto c = covers(conn, s, *subs, member_id, d, at, entry);
        if (!c) return std::unexpected(std::move(c.error()));
        if (*c) {
            covered = true;
            break;
        }
    }
    if (!covered) out.emplace_back(WARNING_SUBSCRIPTION);

    auto cert = members::latest_certificate(conn, member_id);
    if (!cert) return std::unexpected(std::move(cert.error()));
    // The dates are compared as YYYY-MM-DD text, whose alphabetical order is that of the calendar.
    // A certificate that expires on the day itself still raises no warning.
    if (!*cert || (*cert)->expires_on < day) out.emplace_back(WARNING_CERTIFICATE);
    return out;
}

Result<void> ricalcola_giorno(const Connection& conn, std::int64_t member_id,
                              std::string_view day) {
    // The ids are gathered first and the reading statement ends with its block, so the updates do
    // not run under an open cursor on the same table.
    std::vector<std::int64_t> ids;
    {
        auto st = query::prepare(conn,
                                 "SELECT id FROM crm_visits WHERE member_id = ?1 AND "
                                 "substr(at,1,10) = ?2 ORDER BY at, id",
                                 {Value(member_id), Value(std::string(day))});
        if (!st) return std::unexpected(std::move(st.error()));
        auto walked = query::each_row(*st, [&](query::Row& row) { ids.push_back(row.integer(0)); });
        if (!walked) return walked;
    }
    // Prepared once and run for each id. The condition on `direction` leaves rows that already
    // hold the right value unwritten.
    auto up = lift(
        conn.prepare("UPDATE crm_visits SET direction = ?1 WHERE id = ?2 AND direction <> ?1"));
    if (!up) return std::unexpected(std::move(up.error()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The position in the day alone decides. Visits at 08:00, 10:00 and 12:00 are in, out, in;
        // when one of 09:00 arrives late, 10:00 becomes in and 12:00 becomes out.
        const Value params[] = {Value(std::string(i % 2 == 0 ? "in" : "out")), Value(ids[i])};
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes before the binding in each round.
        if (auto r = lift(up->reset()); !r) return r;
        if (auto b = lift(up->bind_all(params)); !b) return b;
        if (auto r = lift(up->run()); !r) return r;
    }
    return {};
}

Result<Registered> insert(const Connection& conn, std::int64_t member_id, std::string_view source,
                          std::optional<std::int64_t> device_id, std::string_view at,
                          std::string_view now, const std::optional<std::string>& client_id,
                          const std::optional<std::string>& device_at) {
    // 1-3. Time, source, member.
    auto parsed = parse_at(at);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (std::ranges::find(SOURCES, source) == std::end(SOURCES))
        return std::unexpected(CrmError::invalid_input("sorgente del passaggio non valida"));
    {
        auto st = query::prepare(conn, "SELECT archived_at FROM members WHERE id = ?1",
                                 {Value(member_id)});
        if (!st) return std::unexpected(std::move(st.error()));
        auto row = lift(st->step());
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(members::member_not_found());
        // The row exists but the member is archived, which gets a different refusal from an
        // unknown id.
        if (!st->is_null(0))
            return std::unexpected(CrmError("crm/checkin-unknown", "iscritto non riconosciuto"));
    }
    const std::string day = parsed->date.to_string();

    // 5. A passage within a minute of a stored one is that one, and nothing is written.
    auto dup = duplicate_of(conn, member_id, day, parsed->second);
    if (!dup) return std::unexpected(std::move(dup.error()));
    // The outer `Result` tells whether the search worked, the inner optional whether it found a
    // visit. The answer then carries that visit's own direction and warnings; the new `at` and
    // source are dropped.
    if (*dup) {
        auto v = load(conn, **dup);
        if (!v) return std::unexpected(std::move(v.error()));
        return answer(conn, *v, true);
    }

    // 6-8. Warnings of this moment, then the row with a provisional direction.
    auto warnings = warnings_for(conn, member_id, at);
    if (!warnings) return std::unexpected(std::move(warnings.error()));
    // The 'in' only fills the column until `ricalcola_giorno` runs below. Without that step an
    // exit would stay stored as an entry and use up one of an entry-limited membership.
    if (auto w = query::run(
            conn,
            "INSERT INTO crm_visits (member_id, at, direction, source, device_id, "
            "warnings, created_at, client_id, device_at) "
            "VALUES (?1, ?2, 'in', ?3, ?4, ?5, ?6, ?7, ?8)",
            {Value(member_id), Value(std::string(at)), Value(std::string(source)),
             store::sql::opt(device_id), Value(write_warnings(*warnings)), Value(std::string(now)),
             store::sql::opt(client_id), store::sql::opt(device_at)});
        !w)
        return std::unexpected(std::move(w.error()));
    // Read straight after the INSERT, because another insertion on this connection would replace
    // the value.
    const std::int64_t id = conn.last_insert_rowid();

    // 9-11. Directions of the day, attendance, the answer.
    if (auto r = ricalcola_giorno(conn, member_id, day); !r)
        return std::unexpected(std::move(r.error()));
    if (auto r = attendance::ricalcola(conn, member_id, day); !r)
        return std::unexpected(std::move(r.error()));
    // Read back from the table because the renumbering may have turned the 'in' written above into
    // 'out'.
    auto v = load(conn, id);
    if (!v) return std::unexpected(std::move(v.error()));
    return answer(conn, *v, false);
}

Result<Registered> register_by_key(const Connection& conn, const checkin::CheckinKey& key,
                                   std::string_view source, std::optional<std::int64_t> device_id,
                                   std::string_view at, std::string_view now) {
    auto member = checkin::resolve(conn, key);
    if (!member) return std::unexpected(std::move(member.error()));
    return insert(conn, *member, source, device_id, at, now);
}

Result<Registered> register_queued(const Connection& conn, std::int64_t member_id,
                                   std::string_view source, std::optional<std::int64_t> device_id,
                                   std::string_view at, std::string_view device_at,
                                   std::string_view client_id, std::string_view now) {
    auto st =
        query::prepare(conn, "SELECT id, member_id, device_id FROM crm_visits WHERE client_id = ?1",
                       {Value(std::string(client_id))});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
        auto id = lift(query::int_of(*st, 0));
        auto member = lift(query::int_of(*st, 1));
        auto device = lift(query::opt_int_of(*st, 2));
        if (!id) return std::unexpected(std::move(id.error()));
        if (!member) return std::unexpected(std::move(member.error()));
        if (!device) return std::unexpected(std::move(device.error()));
        // `at` and `source` are not compared: a repeat that differs only in those still gets the
        // stored visit.
        if (*member != member_id || *device != device_id)
            return std::unexpected(CrmError("crm/client-id-conflict",
                                            "identificativo del passaggio gia' usato altrove"));
        auto v = load(conn, *id);
        if (!v) return std::unexpected(std::move(v.error()));
        return answer(conn, *v, true);
    }
    return insert(conn, member_id, source, device_id, at, now, std::string(client_id),
                  std::string(device_at));
}

Result<DayView> day(const Connection& conn, Date date) {
    // substr(at, 1, 10) = date would read every visit ever made; the range of DAY_SQL does not.
    const std::string first = date.to_string();
    std::string past = first;
    // Raising the last character gives the first text past the date's prefix, even after a 9:
    // "2025-03-09" becomes "2025-03-0:", since ':' follows '9' in ASCII. "2025-03-09T23:59:59"
    // sorts below it and "2025-03-10T00:00:00" above.
    ++past.back();
    auto st = query::prepare(conn, DAY_SQL, {Value(first), Value(std::move(past))});
    if (!st) return std::unexpected(std::move(st.error()));
    DayView out;
    auto walked = query::each_row(*st, [&](query::Row& row) -> Result<void> {
        // `st` stands on the row being visited, so `from_row` takes its first seven columns and
        // `row` the three member columns after them.
        auto v = from_row(*st);
        if (!v) return std::unexpected(std::move(v.error()));
        auto name = row.text(7) + " " + row.text(8);
        out.visits.push_back({std::move(*v), std::move(name), row.opt_text(9)});
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    // The lines run from newest to oldest, so the first one met for a member is the latest. The
    // insertion into `seen` must stay on the left of the `&&`: a member who came in at 10:00 and
    // left at 11:00 is then marked by the exit, and the older entry no longer puts them inside.
    std::set<std::int64_t> seen;
    for (const auto& line : out.visits)
        if (seen.insert(line.visit.member_id).second && line.visit.direction == "in")
            out.inside.push_back(line);
    return out;
}

Result<void> remove(const Connection& conn, std::int64_t visit_id) {
    // Loaded before the deletion, because the member and the day needed for the later steps are
    // known only from the row.
    auto v = load(conn, visit_id);
    if (!v) return std::unexpected(std::move(v.error()));
    if (auto d = query::run(conn, "DELETE FROM crm_visits WHERE id = ?1", {Value(visit_id)}); !d)
        return d;
    // A visit without a day (an imported `at` of fewer than 10 characters) leaves nothing to
    // derive again.
    if (v->at.size() < 10) return {};
    const std::string day = v->at.substr(0, 10);
    // The same order as in `insert`: first the directions of the remaining visits, then the
    // attendance. Deleting the first of three visits turns the other two from out, in into in,
    // out.
    if (auto r = ricalcola_giorno(conn, v->member_id, day); !r) return r;
    return attendance::ricalcola(conn, v->member_id, day);
}

Result<std::vector<Visit>> of_member(const Connection& conn, std::int64_t member_id,
                                     std::int64_t limit) {
    // SQLite takes a negative LIMIT as no limit, so the value is passed on unchanged; zero gives
    // an empty list.
    auto st = query::prepare(conn,
                             fmt::format("SELECT {} FROM crm_visits WHERE member_id = ?1 "
                                         "ORDER BY at DESC, id DESC LIMIT ?2",
                                         COLUMNS),
                             {Value(member_id), Value(limit)});
    if (!st) return std::unexpected(std::move(st.error()));
    // The lambda is needed because a default argument is not part of a function's type: passed
    // directly, `from_row` would still require `first`.
    return query::collect(*st, [](const Statement& row) { return from_row(row); });
}

}  // namespace crm::visits
