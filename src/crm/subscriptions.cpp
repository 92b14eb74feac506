/*
 * Keeps the gym's memberships: it loads them with their suspensions and entry days, derives
 * status, effective end and entries left for a given day, and sells, renews, suspends, resumes,
 * cancels, corrects or removes them. Rows are read column by column through `Columns` into a
 * `Sub`, `attach` adds what other tables hold, and the derived quantities take that `Sub`, its
 * member's list and a day `d`, without touching the database. An operation that answers a view
 * checks its rules against the loaded list, writes, then loads again through `view_of`, so the
 * answer shows what was stored. `cancel` and `remove` may run several statements and open no
 * transaction here, so keeping them together rests with the caller.
 */
#include "crm/subscriptions.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "crm/answer.hpp"
#include "crm/members.hpp"
#include "crm/query.hpp"
#include "crm/settings.hpp"
#include "crm/stored.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace crm::subscriptions {

namespace {

using query::lift;
using store::sql::Value;

// The member id, or NULL for every member: each loading statement binds it as ?1.
Value member_param(std::optional<std::int64_t> member_id) {
    return member_id ? Value(*member_id) : store::sql::null();
}

// Each loading statement comes in two spellings with the same rows: "?1 IS NULL OR member = ?1"
// answers for everyone when ?1 is NULL, but SQLite cannot use the member index through it, so
// a one-member load (booking checks, check-ins, member pages) would scan every membership and
// suspension of the gym. With a member id the plain "member = ?1" form is used instead.
struct Spellings {
    // Both are views and own no text, so the strings behind them must outlive the object.
    // `suspensions_sql` and `load` meet this by pointing at function-local statics.
    std::string_view every;
    std::string_view one;
    std::string_view pick(std::optional<std::int64_t> member_id) const {
        return member_id ? one : every;
    }
};

// The suspensions' statements in both spellings, with the whole reason or its list copy.
Spellings suspensions_sql(Texts texts) {
    // The column name is formatted straight into the SQL, so only fixed names written here may be
    // passed; values go through ?1. The pair comes back as (every member, one member), the order
    // in which `Spellings` takes them.
    const auto spell = [](std::string_view reason) {
        const auto select = [&](std::string_view where) {
            return fmt::format(
                "SELECT s.id, s.subscription_id, s.from_date, s.to_date, {} "
                "FROM subscription_suspensions s JOIN subscriptions b ON b.id = s.subscription_id "
                "WHERE {} ORDER BY s.from_date, s.id",
                reason, where);
        };
        return std::pair{select("?1 IS NULL OR b.member_id = ?1"), select("b.member_id = ?1")};
    };
    // Formatted on the first call and kept for the life of the program, which is also what keeps
    // the returned views valid.
    static const auto whole = spell("s.reason");
    static const auto listed = spell("s.list_reason");
    const auto& [every, one] = texts == Texts::listed ? listed : whole;
    return Spellings{every, one};
}

// The membership columns as a list reads them: in COLUMNS' order, the plan's name and the reason
// as their list copies (crm/schema.hpp), the other texts cut by `substr`.
constexpr std::string_view LISTED_COLUMNS =
    "id, member_id, plan_id, list_plan_name, price_cents, duration_n, substr(duration_unit, 1, "
    "200), start_date, end_date, renewal_of, enrollment_fee_cents, cancelled_on, "
    "list_cancel_reason, refund_cents, substr(created_at, 1, 200), entries_total";
// The 200 inside the `substr` calls above is plain text in the SQL and cannot follow the constant.
// If TEXT_MAX changes, the build stops here until those lengths are changed with it.
static_assert(TEXT_MAX == 200);

// One member's entry days (the whole gym's: `entry_days_of_gym`).
constexpr std::string_view MEMBER_ENTRY_DAYS_SQL =
    "SELECT v.member_id, substr(v.at,1,10) FROM crm_visits v "
    "JOIN (SELECT member_id, min(start_date) AS da FROM subscriptions "
    "WHERE entries_total IS NOT NULL AND member_id = ?1 GROUP BY member_id) b "
    "ON b.member_id = v.member_id "
    "WHERE v.direction = 'in' AND v.at >= b.da ORDER BY v.member_id, v.at, v.id";

// Dates are bound as text, the form in which the statements here order them and compare them with
// the time of a pass.
Value day(Date d) {
    return Value(d.to_string());
}

template <class T>
Result<T> fail(CrmError e) {
    return std::unexpected(std::move(e));
}

// What the member paid for a membership: its price and its enrolment fee, each counted from
// zero up, without overflow.
std::int64_t paid_for(const Sub& s) {
    // A negative stored amount counts as nothing paid and does not lower the other one: a price of
    // -500 with a fee of 2000 gives 2000.
    const std::int64_t price = std::max<std::int64_t>(s.price_cents, 0);
    const std::int64_t fee = std::max<std::int64_t>(s.enrollment_fee_cents, 0);
    // The test subtracts because adding first could overflow a signed number, which is undefined.
    // `fee` is at least 0 here, so the subtraction cannot overflow; a sum too large becomes the
    // largest integer.
    return price > std::numeric_limits<std::int64_t>::max() - fee
               ? std::numeric_limits<std::int64_t>::max()
               : price + fee;
}

// Cents as an amount written the Italian way, without a currency: "1.234,50".
std::string italian_amount(std::int64_t cents) {
    // Expects cents from zero up, as `paid_for` gives them, since a negative remainder would print
    // its own sign after the comma. For 123450 the whole part is "1234"; a dot goes in where a
    // multiple of three digits is left, here before the "2", giving "1.234,50". 5 cents give
    // "0,05".
    const auto whole = fmt::format("{}", cents / 100);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
        grouped += whole[i];
    }
    return fmt::format("{},{:02}", grouped, cents % 100);
}

CrmError cancelled() {
    return CrmError("crm/subscription-cancelled", "l'abbonamento e' disdetto");
}
// `suspend` also answers this when a later membership merely follows by date, without being a
// renewal of this one.
CrmError has_renewal() {
    return CrmError("crm/subscription-has-renewal",
                    "l'abbonamento ha un rinnovo: va disdetto prima il rinnovo");
}
constexpr const char* PERIOD_OUT_OF_RANGE = "il periodo andrebbe oltre il 9999-12-31";

CrmError negative_fee() {
    return CrmError::invalid_input("la quota d'iscrizione non puo' essere negativa");
}

// The columns read in order, each as the judge of its kind reads it (crm/stored.hpp); the first
// failure of the database is kept and the rest are skipped. `unplaced`: a required date had no
// meaning, so the membership (or suspension) has no period.
struct Columns {
    // The readers move `col` on by one for each call, even after a failure, so calls must follow
    // the order of the SELECT exactly. Callers look at `err` and `unplaced` once, after the last
    // read, and drop the half-filled value if either is set.
    const Statement& st;
    int col;
    std::optional<CrmError> err;
    bool unplaced = false;

    // A failed read yields an empty T so that the remaining reads can go on without a check after
    // each. Only the first error is stored, so a later one does not hide the cause.
    template <class T>
    T take(Result<T>&& r) {
        if (!r && !err) err = std::move(r.error());
        return r ? std::move(*r) : T{};
    }
    template <class T>
    T take(store::sql::Result<T>&& r) {
        return take(lift(std::move(r)));
    }
    std::int64_t integer() { return take(query::int_of(st, col++)); }
    std::optional<std::int64_t> opt_integer() { return take(query::opt_int_of(st, col++)); }
    // Cents: "" as 0 (as none where they may be missing); no meaning as 0 (as none).
    std::int64_t amount() { return stored::amount(st.get_value(col++)).value_or(0); }
    // The judge's answer has two layers: the outer one is empty for a value with no meaning, the
    // inner one for a missing amount. Both come out as none.
    std::optional<std::int64_t> opt_amount() {
        return stored::optional_amount(st.get_value(col++)).value_or(std::nullopt);
    }
    std::optional<std::int64_t> number(const stored::Column& k) {
        return stored::number(k, st.get_value(col++));
    }
    std::string text() { return take(query::text_of(st, col++)); }
    std::optional<std::string> opt_text() { return take(query::opt_text_of(st, col++)); }
    // NULL, a number, or a text that holds no date all set `unplaced`. The Date() returned then is
    // only a filler and must not reach a caller as a real day.
    Date date() {
        const Value v = st.get_value(col++);
        const auto* t = std::get_if<std::string>(&v);
        const auto d = t ? stored::date(*t) : std::nullopt;
        if (!d) unplaced = true;
        return d.value_or(Date());
    }
    // Unlike `date`, this leaves `unplaced` alone, because the day may be missing. An end of
    // suspension with no meaning therefore reads as none, and the suspension counts as open.
    std::optional<Date> opt_date() {
        const Value v = st.get_value(col++);
        const auto* t = std::get_if<std::string>(&v);
        if (!t) return std::nullopt;
        return stored::optional_date(std::string_view(*t)).value_or(std::nullopt);
    }
};

// These are looked up in the column list while the program is built and handed to the stored-value
// judges, so the rules for a value stay in that one list.
constexpr const stored::Column& DURATION_N = stored::of("subscriptions", "duration_n");
constexpr const stored::Column& START_DATE = stored::of("subscriptions", "start_date");
constexpr const stored::Column& END_DATE = stored::of("subscriptions", "end_date");
constexpr const stored::Column& ENTRIES_TOTAL = stored::of("subscriptions", "entries_total");

}  // namespace

CrmError subscription_not_found() {
    return CrmError("crm/subscription-not-found", "abbonamento inesistente");
}

// ---------------------------------------------------------------------------------------------
// JSON

namespace {
// The template serves both the sorted and the insertion-ordered JSON type of nlohmann, so the two
// cannot drift apart; the `to_json` overloads below are what the library finds by argument type. A
// null "toDate" means that the suspension is still open.
template <class J>
void write_SuspRow(J& j, const SuspRow& s) {
    j = J{{"id", s.id},
          {"fromDate", s.from_date.to_string()},
          {"toDate", s.to_date ? J(s.to_date->to_string()) : nullptr},
          {"reason", s.reason}};
}
}  // namespace

void to_json(nlohmann::json& j, const SuspRow& s) {
    write_SuspRow(j, s);
}
void to_json(nlohmann::ordered_json& j, const SuspRow& s) {
    write_SuspRow(j, s);
}

namespace {
template <class J>
void write_Entries(J& j, const Entries& e) {
    j = J{{"total", e.total},
          {"used", e.used},
          {"remaining", e.remaining},
          {"exhaustedOn", e.exhausted_on ? J(e.exhausted_on->to_string()) : nullptr}};
}
}  // namespace

void to_json(nlohmann::json& j, const Entries& e) {
    write_Entries(j, e);
}
void to_json(nlohmann::ordered_json& j, const Entries& e) {
    write_Entries(j, e);
}

namespace {
// "endDate" is the end as stored, while "effectiveEnd" has the suspended days added. "renewedBy"
// follows the renewal link and "followedBy" the dates, so they may name different memberships.
// "entries" is null for a membership without an entry limit.
template <class J>
void write_SubscriptionView(J& j, const SubscriptionView& v) {
    j = J{
        {"id", v.id},
        {"memberId", v.member_id},
        {"planId", or_null<J>(v.plan_id)},
        {"planName", v.plan_name},
        {"priceCents", v.price_cents},
        {"durationN", or_null<J>(v.duration_n)},
        {"durationUnit", v.duration_unit},
        {"startDate", v.start_date.to_string()},
        {"endDate", v.end_date.to_string()},
        {"effectiveEnd", v.effective_end.to_string()},
        {"status", v.status},
        {"renewalOf", or_null<J>(v.renewal_of)},
        {"renewedBy", or_null<J>(v.renewed_by)},
        {"followedBy", or_null<J>(v.followed_by)},
        {"enrollmentFeeCents", v.enrollment_fee_cents},
        {"cancelledOn", v.cancelled_on ? J(v.cancelled_on->to_string()) : J(nullptr)},
        {"cancelReason", or_null<J>(v.cancel_reason)},
        {"refundCents", or_null<J>(v.refund_cents)},
        {"suspensions", v.suspensions},
        {"createdAt", v.created_at},
        {"entries", or_null<J>(v.entries)},
    };
}
}  // namespace

void to_json(nlohmann::json& j, const SubscriptionView& v) {
    write_SubscriptionView(j, v);
}
void to_json(nlohmann::ordered_json& j, const SubscriptionView& v) {
    write_SubscriptionView(j, v);
}

// ---------------------------------------------------------------------------------------------
// Loading

Period Sub::period() const {
    // Only the days go along, without entries. `status_at` therefore cannot tell an exhausted
    // membership, and `status` adds that case itself.
    Period p{start_date, end_date, cancelled_on, {}};
    p.suspensions.reserve(suspensions.size());
    for (const auto& s : suspensions) p.suspensions.push_back(Span{s.from_date, s.to_date});
    return p;
}

// Reads one row whose columns stand in the order of COLUMNS, or LISTED_COLUMNS, starting at index
// `first`. There are three outcomes: an error of the database, none for a membership with no
// period, or a `Sub` whose suspensions and entry days stay empty until `attach` fills them.
Result<std::optional<Sub>> sub_from_row(const Statement& st, int first) {
    Columns c{st, first, std::nullopt};
    Sub s;
    s.id = c.integer();
    s.member_id = c.integer();
    s.plan_id = c.opt_integer();
    s.plan_name = c.text();
    s.price_cents = c.amount();
    s.duration_n = c.number(DURATION_N);
    s.duration_unit = c.text();
    s.start_date = c.date();
    s.end_date = c.date();
    s.renewal_of = c.opt_integer();
    s.enrollment_fee_cents = c.amount();
    s.cancelled_on = c.opt_date();
    s.cancel_reason = c.opt_text();
    s.refund_cents = c.opt_amount();
    s.created_at = *stored::stamp_text(c.text());
    s.entries_total = c.number(ENTRIES_TOTAL);
    // The error is tested before the period, so a failed read is reported as a failure and not
    // taken for a membership whose dates have no meaning.
    if (c.err) return std::unexpected(std::move(*c.err));
    if (c.unplaced) return std::optional<Sub>();
    return std::optional(std::move(s));
}

namespace {

// The memberships of the members in the JSON array ?1, through the member index: the lean load of
// a few members.
constexpr std::string_view SOME_SUSPENSIONS_SQL =
    "SELECT s.id, s.subscription_id, s.from_date, s.to_date, s.list_reason "
    "FROM subscription_suspensions s JOIN subscriptions b ON b.id = s.subscription_id "
    "WHERE b.member_id IN (SELECT value FROM json_each(?1)) ORDER BY s.from_date, s.id";
// Must keep the two columns and the order of MEMBER_ENTRY_DAYS_SQL, since `entry_days_of` reads
// both by position. Ordering by member lets it look each list up once, and ordering by time gives
// the ascending days that the search in `attach` needs.
constexpr std::string_view SOME_ENTRY_DAYS_SQL =
    "SELECT v.member_id, substr(v.at,1,10) FROM crm_visits v "
    "JOIN (SELECT member_id, min(start_date) AS da FROM subscriptions "
    "WHERE entries_total IS NOT NULL AND member_id IN (SELECT value FROM json_each(?1)) "
    "GROUP BY member_id) b ON b.member_id = v.member_id "
    "WHERE v.direction = 'in' AND v.at >= b.da ORDER BY v.member_id, v.at, v.id";

// What the status, the effective end and the entries count read of a membership, grouped by
// member (the member index's order), each member's in load order.
constexpr std::string_view EVERY_LEAN_SQL =
    "SELECT id, member_id, start_date, end_date, cancelled_on, entries_total FROM subscriptions "
    "ORDER BY member_id, start_date, id";
// Every membership with its suspensions, one row for each suspension (one with NULLs for none),
// grouped by member through the member index: only the suspensions of one membership are sorted
// at a time. created_at is cut: its first 20 characters hold an instant the program writes, and
// the walk's callers read its first 10.
constexpr std::string_view EVERY_BY_MEMBER_SQL =
    "SELECT b.id, b.member_id, b.price_cents, b.start_date, b.end_date, b.enrollment_fee_cents, "
    "b.cancelled_on, b.refund_cents, substr(b.created_at, 1, 20), s.id, s.from_date, s.to_date "
    "FROM subscriptions b LEFT JOIN subscription_suspensions s ON s.subscription_id = b.id "
    "ORDER BY b.member_id, b.start_date, b.id, s.from_date, s.id";
// The same columns in the same order as EVERY_LEAN_SQL, because `load_for_status` reads both
// statements with one piece of code.
constexpr std::string_view SOME_LEAN_SQL =
    "SELECT id, member_id, start_date, end_date, cancelled_on, entries_total FROM subscriptions "
    "WHERE member_id IN (SELECT value FROM json_each(?1)) ORDER BY member_id, start_date, id";

// Groups suspensions by membership id. The statement must give id, membership id, first day, last
// day and reason in that order; its ORDER BY is what leaves each list sorted by first day.
Result<std::unordered_map<std::int64_t, std::vector<SuspRow>>> suspensions_of(
    const Connection& conn, std::string_view sql, const Value& param) {
    auto st = query::prepare(conn, sql, {param});
    if (!st) return std::unexpected(std::move(st.error()));
    std::unordered_map<std::int64_t, std::vector<SuspRow>> out;
    auto walked = query::each_row(*st, [&](query::Row& row) -> Result<void> {
        SuspRow r;
        r.id = row.integer(0);
        const auto sub = row.integer(1);
        Columns c{*st, 2, std::nullopt};
        r.from_date = c.date();
        r.to_date = c.opt_date();
        r.reason = row.text(4);
        // A suspension from a day with no meaning suspends no day.
        if (!c.unplaced) out[sub].push_back(std::move(r));
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

// Groups the days of entry by member. The statement must give the member and the day already cut
// to ten characters, with rows grouped by member and in time order. The pointer kept between rows
// stays good while the map grows, because an unordered_map does not move its elements.
Result<std::unordered_map<std::int64_t, std::vector<Date>>> entry_days_of(const Connection& conn,
                                                                          std::string_view sql,
                                                                          const Value& param) {
    auto st = query::prepare(conn, sql, {param});
    if (!st) return std::unexpected(std::move(st.error()));
    std::unordered_map<std::int64_t, std::vector<Date>> out;
    std::int64_t current = 0;
    std::vector<Date>* days = nullptr;
    auto walked = query::each_row(*st, [&](query::Row& row) -> Result<void> {
        const auto member = row.integer(0);
        Columns c{*st, 1, std::nullopt};
        const Date d = c.date();
        // A pass of no day (its time has no meaning) counts for none.
        if (c.unplaced) return {};
        // Rows come grouped by member: look the list up once per member.
        if (!days || member != current) {
            current = member;
            days = &out[current];
        }
        // Repeated days are kept: two entries on 5 March put that date in twice and use up two
        // entries.
        days->push_back(d);
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

// The first ten characters of `text`, as SQL's substr(text, 1, 10) counts them.
std::string_view first_ten_chars(std::string_view text) {
    // Counts characters, not bytes: after each first byte it also takes the UTF-8 continuation
    // bytes, those of the form 10xxxxxx. "2024-03-10T08:00" gives "2024-03-10", a shorter text
    // comes back whole, and a character of several bytes is not cut in half.
    std::size_t end = 0;
    for (int chars = 0; chars < 10 && end < text.size(); ++chars) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

// MEMBER_ENTRY_DAYS_SQL for the whole gym, worked out here: the entries are read as stored and
// kept for the members with an entry-limited membership, from the earliest start of those, then
// each member's days are sorted. Joining in SQL walked the member index with a look-up in the
// table for every pass, several times the whole scan at a big gym's size.
Result<std::unordered_map<std::int64_t, std::vector<Date>>> entry_days_of_gym(
    const Connection& conn) {
    std::unordered_map<std::int64_t, std::vector<Date>> out;
    // The earliest start among a member's entry-limited memberships, kept as stored text so that
    // it can be compared with the time of a pass without parsing either.
    std::unordered_map<std::int64_t, std::string> since;
    {
        auto st = query::prepare(conn,
                                 "SELECT member_id, min(start_date) FROM subscriptions "
                                 "WHERE entries_total IS NOT NULL GROUP BY member_id");
        if (!st) return std::unexpected(std::move(st.error()));
        auto walked = query::each_row(*st, [&](query::Row& row) {
            const auto member = row.integer(0);
            since.emplace(member, row.text(1));
        });
        if (!walked) return std::unexpected(std::move(walked.error()));
    }
    // With no entry-limited membership in the gym, no pass can count, so the scan of all the
    // passes is skipped.
    if (since.empty()) return out;
    auto st = query::prepare(conn, "SELECT member_id, at FROM crm_visits WHERE direction = 'in'");
    if (!st) return std::unexpected(std::move(st.error()));
    std::string at;
    auto walked = query::each_row(*st, [&](query::Row& row) -> Result<void> {
        const auto member = row.integer(0);
        const auto it = since.find(member);
        if (it == since.end()) return {};
        at = row.text(1);
        // Compared as text, as the SQL spellings do. A pass at "2024-03-10T08:00" is kept for a
        // start of "2024-03-10", because a longer text sorts after its own prefix.
        if (at < it->second) return {};
        // A pass of no day (its time has no meaning) counts for none.
        if (const auto d = stored::date(first_ten_chars(at))) out[member].push_back(*d);
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    // The scan has no ORDER BY, so the days arrive in no promised order. Unsorted lists would
    // break the binary search in `attach` and the choice of the exhausting entry in
    // `exhausted_on`.
    for (auto& [member, days] : out) std::ranges::sort(days);
    return out;
}

// Gives each membership its suspensions and, when entry-limited, its member's entry days from its
// start.
void attach(Sub& s, std::unordered_map<std::int64_t, std::vector<SuspRow>>& suspensions,
            const std::unordered_map<std::int64_t, std::vector<Date>>& entry_days) {
    // The suspensions are moved out of the map, since they belong to one membership, so attaching
    // the same membership a second time would find an empty list. The days of entry are copied
    // below, since several memberships of the member may share them.
    if (auto it = suspensions.find(s.id); it != suspensions.end())
        s.suspensions = std::move(it->second);
    if (!s.entries_total) return;
    const auto it = entry_days.find(s.member_id);
    if (it == entry_days.end()) return;
    const auto& days = it->second;
    // Needs the days in ascending order. With days 1, 5, 5 and 9 March and a start on 5 March, it
    // keeps 5, 5 and 9. No upper limit is applied here; `used_entries` sets it, as it depends on
    // the other memberships.
    const auto from = std::lower_bound(days.begin(), days.end(), s.start_date);
    s.entry_days.assign(from, days.end());
}

}  // namespace

Result<std::unordered_map<std::int64_t, std::vector<SuspRow>>> load_suspensions(
    const Connection& conn, std::optional<std::int64_t> member_id, Texts texts) {
    return suspensions_of(conn, suspensions_sql(texts).pick(member_id), member_param(member_id));
}

// Both ways give ascending days by member. They may begin before a given membership, as they start
// from the member's earliest entry-limited one; `attach` cuts them to each start.
Result<std::unordered_map<std::int64_t, std::vector<Date>>> load_entry_days(
    const Connection& conn, std::optional<std::int64_t> member_id) {
    if (!member_id) return entry_days_of_gym(conn);
    return entry_days_of(conn, MEMBER_ENTRY_DAYS_SQL, member_param(member_id));
}

// Loads the memberships of one member, or of everyone, ordered by start and id. When `read` leaves
// the days of entry out, entry-limited memberships show no entries used and cannot come out as
// exhausted. One with no period is left out of the list, so overlap checks do not see it;
// `unreadable`, when given, counts those by member.
Result<std::vector<Sub>> load(const Connection& conn, std::optional<std::int64_t> member_id,
                              EntryDays read, Texts texts,
                              std::unordered_map<std::int64_t, std::int64_t>* unreadable) {
    auto suspensions = load_suspensions(conn, member_id, texts);
    if (!suspensions) return std::unexpected(std::move(suspensions.error()));
    // The default-made result holds an empty map and no error, so the check and the `attach` calls
    // below work the same whether or not the days were read.
    auto entry_days = read == EntryDays::read
                          ? load_entry_days(conn, member_id)
                          : Result<std::unordered_map<std::int64_t, std::vector<Date>>>{};
    if (!entry_days) return std::unexpected(std::move(entry_days.error()));

    const auto spellings = [](std::string_view columns) {
        return std::pair{
            fmt::format("SELECT {} FROM subscriptions WHERE ?1 IS NULL OR member_id = ?1 "
                        "ORDER BY start_date, id",
                        columns),
            fmt::format("SELECT {} FROM subscriptions WHERE member_id = ?1 ORDER BY start_date, id",
                        columns)};
    };
    static const auto whole = spellings(COLUMNS);
    static const auto listed = spellings(LISTED_COLUMNS);
    const auto& [every, one] = texts == Texts::listed ? listed : whole;
    auto st =
        query::prepare(conn, Spellings{every, one}.pick(member_id), {member_param(member_id)});
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<Sub> out;
    auto walked = query::each_row(*st, [&](query::Row&) -> Result<void> {
        auto s = sub_from_row(*st);
        if (!s) return std::unexpected(std::move(s.error()));
        if (*s)
            out.push_back(std::move(**s));
        else if (unreadable)
            ++(*unreadable)[query::int_of(*st, 1).value_or(0)];
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    for (auto& s : out) attach(s, *suspensions, *entry_days);
    return out;
}

// Fills only the ids, the period, the cancellation, the entry limit, the suspensions and the days
// of entry. Price, fee, plan and renewal link keep their defaults, so `paid_for`, `live_renewal`
// and `view` have no meaningful answer on these lists, while `status`, `effective_end` and
// `entries_of` do.
Result<std::unordered_map<std::int64_t, std::vector<Sub>>> load_for_status(
    const Connection& conn, std::optional<std::span<const std::int64_t>> member_ids,
    std::unordered_map<std::int64_t, std::int64_t>* unreadable) {
    const Value ids = query::id_list(member_ids);
    // Without ids the parameter must be NULL, because the `every` spelling returns the whole gym
    // only when ?1 is NULL.
    auto suspensions = suspensions_of(
        conn, member_ids ? SOME_SUSPENSIONS_SQL : suspensions_sql(Texts::listed).every, ids);
    if (!suspensions) return std::unexpected(std::move(suspensions.error()));
    auto entry_days =
        member_ids ? entry_days_of(conn, SOME_ENTRY_DAYS_SQL, ids) : entry_days_of_gym(conn);
    if (!entry_days) return std::unexpected(std::move(entry_days.error()));

    auto st = member_ids ? query::prepare(conn, SOME_LEAN_SQL, {ids})
                         : query::prepare(conn, EVERY_LEAN_SQL);
    if (!st) return std::unexpected(std::move(st.error()));
    std::unordered_map<std::int64_t, std::vector<Sub>> out;
    std::vector<Sub>* list = nullptr;
    auto walked = query::each_row(*st, [&](query::Row&) -> Result<void> {
        Columns c{*st, 0, std::nullopt};
        Sub s;
        s.id = c.integer();
        s.member_id = c.integer();
        s.start_date = c.date();
        s.end_date = c.date();
        s.cancelled_on = c.opt_date();
        s.entries_total = c.number(ENTRIES_TOTAL);
        if (c.err) return std::unexpected(std::move(*c.err));
        if (c.unplaced) {
            if (unreadable) ++(*unreadable)[s.member_id];
            return {};
        }
        attach(s, *suspensions, *entry_days);
        // Rows come grouped by member: look the list up once per member.
        if (!list || list->front().member_id != s.member_id) list = &out[s.member_id];
        list->push_back(std::move(s));
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

// Calls `member` once for each member with at least one readable membership, in order of member
// id, while holding one member's list at a time. The span lives in a list that is cleared
// afterwards, so it must not be kept past the call. Days of entry, entry limits and renewal links
// are not loaded. After an error midway, earlier members have already been handed over.
Result<void> each_member_list(const Connection& conn,
                              const std::function<void(std::span<const Sub>)>& member) {
    auto st = query::prepare(conn, EVERY_BY_MEMBER_SQL);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<Sub> list;
    // A membership with no period (crm/stored.hpp), left out with its suspensions' rows.
    std::optional<std::int64_t> left_out;
    auto walked = query::each_row(*st, [&](query::Row&) -> Result<void> {
        Columns c{*st, 0, std::nullopt};
        const std::int64_t id = c.integer();
        if (left_out == id) return {};
        // A membership comes once for each of its suspensions, one after the other.
        if (list.empty() || list.back().id != id) {
            Sub s;
            s.id = id;
            s.member_id = c.integer();
            // The first row of another member shows that the previous list is complete. Suppose
            // membership 7 of member 1 has two suspensions and membership 8 belongs to member 2:
            // the first two rows build 7 once with both suspensions, and the third hands over [7]
            // before 8 is added.
            if (!list.empty() && list.back().member_id != s.member_id) {
                member(list);
                list.clear();
            }
            s.price_cents = c.amount();
            s.start_date = c.date();
            s.end_date = c.date();
            s.enrollment_fee_cents = c.amount();
            s.cancelled_on = c.opt_date();
            s.refund_cents = c.opt_amount();
            // Its first ten characters: the day as the judge reads the instant.
            s.created_at = stored::stamp_text(c.text())->substr(0, 10);
            if (c.err) return std::unexpected(std::move(*c.err));
            if (c.unplaced) {
                // Remembering the id lets the check at the top skip this membership's further
                // rows, which would otherwise be taken as a new membership and read again.
                left_out = id;
                return {};
            }
            list.push_back(std::move(s));
        }
        // The suspension's columns start at index 9. A separate reader is needed because on a
        // membership's later rows `c` has read only the id, and because a suspension without a
        // start must not mark the membership itself as unplaced.
        Columns k{*st, 9, std::nullopt};
        // A NULL id is the LEFT JOIN's way of saying that the membership has no suspension.
        if (const auto susp = k.opt_integer()) {
            SuspRow r;
            r.id = *susp;
            r.from_date = k.date();
            r.to_date = k.opt_date();
            if (!k.unplaced) list.back().suspensions.push_back(std::move(r));
        }
        if (k.err) return std::unexpected(std::move(*k.err));
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    // No further row follows the last member, so its list is handed over here. The list is empty
    // when nothing readable was found.
    if (!list.empty()) member(list);
    return {};
}

namespace {
template <class J>
void write_Unreadable(J& j, const Unreadable& u) {
    const auto day = [](const std::optional<Date>& d) {
        return d ? J(d->to_string()) : J(nullptr);
    };
    j = J{
        {"id", u.id},
        {"memberId", u.member_id},
        {"planId", or_null<J>(u.plan_id)},
        {"planName", u.plan_name},
        {"priceCents", u.price_cents},
        {"durationN", or_null<J>(u.duration_n)},
        {"durationUnit", u.duration_unit},
        {"startDate", day(u.start_date)},
        {"endDate", day(u.end_date)},
        {"enrollmentFeeCents", u.enrollment_fee_cents},
        {"cancelledOn", day(u.cancelled_on)},
        {"cancelReason", or_null<J>(u.cancel_reason)},
        {"refundCents", or_null<J>(u.refund_cents)},
        {"createdAt", u.created_at},
        {"kept", J(u.kept)},
    };
}
}  // namespace

void to_json(nlohmann::json& j, const Unreadable& u) {
    write_Unreadable(j, u);
}
void to_json(nlohmann::ordered_json& j, const Unreadable& u) {
    write_Unreadable(j, u);
}

// Lists a member's memberships that `load` leaves out because their start or end holds no date.
// The rows are read with the same column order as `sub_from_row`, but the two days stay optional
// and the stored values are passed on for `kept`.
Result<std::vector<Unreadable>> unreadable(const Connection& conn, std::int64_t member_id) {
    // Their ids first, from the days alone (which stand before the long texts of a row): the
    // memberships with a period cost no reading of their texts.
    std::vector<std::int64_t> ids;
    {
        auto st = query::prepare(
            conn, "SELECT id, start_date, end_date FROM subscriptions WHERE member_id = ?1",
            {Value(member_id)});
        if (!st) return std::unexpected(std::move(st.error()));
        // As `Columns::date` reads them: a text holding a date, else no period.
        const auto dated = [&](int col) {
            const Value v = st->get_value(col);
            const auto* t = std::get_if<std::string>(&v);
            return t && stored::date(*t);
        };
        auto walked = query::each_row(*st, [&](query::Row& r) {
            if (!dated(1) || !dated(2)) ids.push_back(r.integer(0));
        });
        if (!walked) return std::unexpected(std::move(walked.error()));
    }
    std::ranges::sort(ids);
    static const std::string sql =
        fmt::format("SELECT {} FROM subscriptions WHERE id = ?1", COLUMNS);
    std::vector<Unreadable> out;
    for (const auto id : ids) {
        auto st = query::prepare(conn, sql, {Value(id)});
        if (!st) return std::unexpected(std::move(st.error()));
        auto row = query::step(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        // A row that is no longer there when its id is looked up is passed over, not reported as
        // an error.
        if (!*row) continue;
        Columns c{*st, 0, std::nullopt};
        Unreadable u;
        u.id = c.integer();
        u.member_id = c.integer();
        u.plan_id = c.opt_integer();
        u.plan_name = c.text();
        u.price_cents = c.amount();
        u.duration_n = c.number(DURATION_N);
        u.duration_unit = c.text();
        // The raw values must be taken before `date` moves `c.col` on. They are needed because
        // `date` returns a filler for a day with no meaning, and only the judge on the raw value
        // tells whether that day may be shown.
        const Value start = st->get_value(c.col);
        const Value end = st->get_value(c.col + 1);
        const auto s = c.date();
        const auto e = c.date();
        if (stored::judge(START_DATE, start)) u.start_date = s;
        if (stored::judge(END_DATE, end)) u.end_date = e;
        stored::keep_if(u.kept, "startDate", START_DATE, start);
        stored::keep_if(u.kept, "endDate", END_DATE, end);
        // Read only to step past the column; without this call every later field would be read one
        // column too early.
        c.opt_integer();  // renewal_of
        u.enrollment_fee_cents = c.amount();
        u.cancelled_on = c.opt_date();
        u.cancel_reason = c.opt_text();
        u.refund_cents = c.opt_amount();
        u.created_at = *stored::stamp_text(c.text());
        if (c.err) return std::unexpected(std::move(*c.err));
        out.push_back(std::move(u));
    }
    return out;
}

// Finds the membership's member first and then loads the whole list, since the next membership,
// the renewals and the entries all depend on the others. A membership whose row exists but has no
// period is missing from that list and so answers "not found".
Result<Loaded> load_one(const Connection& conn, std::int64_t id) {
    auto st =
        query::prepare(conn, "SELECT member_id FROM subscriptions WHERE id = ?1", {Value(id)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return fail<Loaded>(subscription_not_found());
    auto member = lift(query::int_of(*st, 0));
    if (!member) return std::unexpected(std::move(member.error()));
    auto list = load(conn, *member);
    if (!list) return std::unexpected(std::move(list.error()));
    const auto it = std::ranges::find(*list, id, &Sub::id);
    if (it == list->end()) return fail<Loaded>(subscription_not_found());
    // Copied, not moved, because the list must still hold the membership: `check_free` and
    // `next_of` go through the whole list. The copy is made before the list itself is moved into
    // the result.
    Sub sub = *it;
    return Loaded{std::move(sub), std::move(*list)};
}

// Takes the memberships over and leaves `all` empty. Each member's list keeps the order of the
// input, so memberships loaded by start and id stay in that order.
std::unordered_map<std::int64_t, std::vector<Sub>> by_member(std::vector<Sub>&& all) {
    std::unordered_map<std::int64_t, std::vector<Sub>> out;
    for (auto& s : all) {
        const auto member = s.member_id;
        out[member].push_back(std::move(s));
    }
    all.clear();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Derived quantities

bool is_void(const Sub& s) {
    // The cancellation day is the first day no longer covered. Starting and cancelling on 10 March
    // covers no day and is void; cancelling on 11 March leaves one day covered.
    return s.cancelled_on && *s.cancelled_on <= s.start_date;
}

// First and last day both count: 3 to 5 March are 3 days. An open suspension runs up to `d`; one
// that starts on 10 March, seen on 5 March, would give -4 and counts as 0. Overlapping suspensions
// would be counted twice, which is why `suspend` refuses them.
std::int64_t suspended_days(const Sub& s, Date d) {
    std::int64_t total = 0;
    for (const auto& susp : s.suspensions) {
        const Date last = susp.to_date.value_or(d);
        total += std::max<std::int64_t>(0, last - susp.from_date + 1);
    }
    return total;
}

// An end of 31 March with 3 suspended days becomes 3 April. While a suspension is open, the result
// moves on by a day with each day of `d`. Cancellation is not considered here; callers that need
// it apply it themselves.
Date effective_end(const Sub& s, Date d) {
    return s.end_date + suspended_days(s, d);
}

// Picks the earliest membership that starts strictly later, with the lower id winning a tie, and
// passes over void ones. It need not be a renewal of `s`. The pointer leads into the list and is
// good only as long as the list's storage.
const Sub* next_of(const Sub& s, List list) {
    const Sub* best = nullptr;
    for (const auto& o : list) {
        if (o.id == s.id || o.start_date <= s.start_date || is_void(o)) continue;
        if (!best || std::pair(o.start_date, o.id) < std::pair(best->start_date, best->id))
            best = &o;
    }
    return best;
}

// Follows the renewal link whatever the dates. A void renewal is ignored, so a membership whose
// renewal was cancelled by its first day can be renewed, suspended or cancelled again.
const Sub* live_renewal(const Sub& s, List list) {
    for (const auto& o : list)
        if (o.renewal_of == s.id && !is_void(o)) return &o;
    return nullptr;
}

const SuspRow* open_suspension(const Sub& s) {
    for (const auto& susp : s.suspensions)
        if (!susp.to_date) return &susp;
    return nullptr;
}

// The last day whose entries count for `s`. If it ends on 30 June, is not cancelled and the next
// membership starts on 20 June, the limit is 19 June; entries from the 20th on are left to the
// later one.
Date entries_until(const Sub& s, List list, Date d) {
    Date limit = effective_end(s, d);
    if (s.cancelled_on) limit = std::min(limit, *s.cancelled_on - 1);
    if (const Sub* next = next_of(s, list)) limit = std::min(limit, next->start_date - 1);
    return limit;
}

// Only an upper limit is tested, because `attach` already dropped the days before the start.
// Entries dated after `d` but within the limit are counted too, so callers asking about `d`
// compare the exhaustion day with it.
std::int64_t used_entries(const Sub& s, List list, Date d) {
    const Date limit = entries_until(s, list, d);
    return std::ranges::count_if(s.entry_days, [&](Date e) { return e <= limit; });
}

// The day of the entry that used up the total: with 10 entries it is the tenth, at index 9. The
// index is valid because at least `total` days were counted just above, and the days are sorted.
// The result may lie after `d`.
std::optional<Date> exhausted_on(const Sub& s, List list, Date d) {
    if (!s.entries_total || *s.entries_total < 1) return std::nullopt;
    const auto total = *s.entries_total;
    if (used_entries(s, list, d) < total) return std::nullopt;
    return s.entry_days[static_cast<std::size_t>(total - 1)];
}

// Exhaustion is looked at only when the dates alone say active, so any other status takes
// precedence. The day of the last entry already reads as exhausted.
Status status(const Sub& s, List list, Date d) {
    const Status st = status_at(s.period(), d);
    if (st != Status::active) return st;
    if (const auto ex = exhausted_on(s, list, d); ex && *ex <= d) return Status::exhausted;
    return st;
}

// The days, both ends included, on which the membership keeps others out; none when cancellation
// leaves no day. An early exhaustion frees the rest: 1 to 31 March with the last entry on 12 March
// occupies 1 to 12, so a new one may start on the 13th.
std::optional<std::pair<Date, Date>> occupied_span(const Sub& s, List list, Date d) {
    Date end = effective_end(s, d);
    if (s.cancelled_on) end = std::min(end, *s.cancelled_on - 1);
    if (end < s.start_date) return std::nullopt;
    if (const auto ex = exhausted_on(s, list, d); ex && *ex < end) end = *ex;
    return std::pair{s.start_date, end};
}

// Both periods include their last day: against one that ends on 31 March, a start on 31 March
// clashes and a start on 1 April passes. The list must not hold the membership whose dates are
// being changed, or it would clash with itself.
Result<void> check_free(List list, Date first, Date last, Date d) {
    for (const auto& s : list) {
        const auto span = occupied_span(s, list, d);
        if (!span) continue;
        const auto [from, to] = *span;
        if (from <= last && first <= to)
            return std::unexpected(CrmError(
                "crm/subscription-overlap",
                fmt::format("si sovrappone all'abbonamento {} ({} - {})", s.id, from, to)));
    }
    return {};
}

Result<Date> plan_end(const plans::Plan& plan, Date first) {
    Date last;
    const bool months = plan.duration_unit == "month";
    if (!months && plan.duration_unit != "day")
        return std::unexpected(CrmError::invalid_input("unita' di durata sconosciuta: " +
                                                       util::citazione(plan.duration_unit)));
    // A stored length with no meaning reads as 0 (crm/stored.hpp): no period is sold by it.
    if (plan.duration_n < 1)
        return std::unexpected(CrmError::invalid_input("durata del piano non valida"));
    last = end_date(first, plan.duration_n, months);
    // A day past 9999-12-31 would be stored as a text no load could read back, locking the
    // member's memberships for good.
    const auto writable = [](Date d) {
        return d.days() >= Date::MIN_DAY && d.days() <= Date::MAX_DAY;
    };
    // The first day is tested too, because a renewal derives it from an effective end plus one,
    // and that sum may already be out of range.
    if (!writable(first) || !writable(last))
        return std::unexpected(CrmError::invalid_input(PERIOD_OUT_OF_RANGE));
    return last;
}

// Joins the stored fields with those worked out for day `d`. The whole list of the member must be
// given: with `s` alone, renewal and follower stay empty, and entries after the next start would
// be counted here.
SubscriptionView view(const Sub& s, List list, Date d) {
    SubscriptionView v;
    v.id = s.id;
    v.member_id = s.member_id;
    v.plan_id = s.plan_id;
    v.plan_name = s.plan_name;
    v.price_cents = s.price_cents;
    v.duration_n = s.duration_n;
    v.duration_unit = s.duration_unit;
    v.start_date = s.start_date;
    v.end_date = s.end_date;
    v.effective_end = effective_end(s, d);
    v.status = status(s, list, d);
    v.renewal_of = s.renewal_of;
    if (const Sub* r = live_renewal(s, list)) v.renewed_by = r->id;
    if (const Sub* n = next_of(s, list)) v.followed_by = n->id;
    v.enrollment_fee_cents = s.enrollment_fee_cents;
    v.cancelled_on = s.cancelled_on;
    v.cancel_reason = s.cancel_reason;
    v.refund_cents = s.refund_cents;
    v.suspensions = s.suspensions;
    v.created_at = s.created_at;
    v.entries = entries_of(s, list, d);
    return v;
}

// None means no entry limit, which differs from none remaining. With a total of 10 and 12 passes,
// `used` shows 12 and `remaining` stops at 0. An exhaustion day still ahead of `d` is not shown.
std::optional<Entries> entries_of(const Sub& s, List list, Date d) {
    if (!s.entries_total) return std::nullopt;
    Entries e;
    e.total = *s.entries_total;
    e.used = used_entries(s, list, d);
    e.remaining = std::max<std::int64_t>(0, e.total - e.used);
    if (const auto ex = exhausted_on(s, list, d); ex && *ex <= d) e.exhausted_on = *ex;
    return e;
}

Result<SubscriptionView> view_of(const Connection& conn, std::int64_t id, Date d) {
    auto loaded = load_one(conn, id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return view(loaded->sub, loaded->list, d);
}

// ---------------------------------------------------------------------------------------------
// Operations

Result<std::int64_t> insert(const Connection& conn, std::int64_t member_id, const plans::Plan& plan,
                            Date first, Date last, std::optional<std::int64_t> renewal_of,
                            std::int64_t fee_cents, std::string_view created_at) {
    // Copies the plan's name, price, length and entries into the row, so later changes to the plan
    // leave this membership as sold. Nothing is checked here: callers run `plan_end` and
    // `check_free` first. The new id must be read on this connection before any other insert.
    auto r = query::run(
        conn,
        "INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, "
        "duration_unit, start_date, end_date, renewal_of, enrollment_fee_cents, created_at, "
        "entries_total) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        {Value(member_id), Value(plan.id), Value(plan.name), Value(plan.price_cents),
         Value(plan.duration_n), Value(plan.duration_unit), day(first), day(last),
         store::sql::opt(renewal_of), Value(fee_cents), Value(std::string(created_at)),
         store::sql::opt(plan.entries())});
    if (!r) return std::unexpected(std::move(r.error()));
    return conn.last_insert_rowid();
}

// All checks come before the insert, so a refused sale writes nothing. The overlap is tested with
// the plan's computed last day, against the periods the member's other memberships occupy as of
// today.
Result<SubscriptionView> sell(const Connection& conn, const SellInput& input, Date today,
                              std::string_view now) {
    if (auto m = members::ensure_active(conn, input.member_id); !m)
        return std::unexpected(std::move(m.error()));
    auto plan = plans::get(conn, input.plan_id);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (!plan->active)
        return fail<SubscriptionView>(
            CrmError("crm/plan-inactive", "il piano non e' piu' in vendita"));
    auto first = parse_date("startDate", input.start_date);
    if (!first) return std::unexpected(std::move(first.error()));
    auto last = plan_end(*plan, *first);
    if (!last) return std::unexpected(std::move(last.error()));
    auto list = load(conn, input.member_id);
    if (!list) return std::unexpected(std::move(list.error()));
    if (auto free = check_free(*list, *first, *last, today); !free)
        return std::unexpected(std::move(free.error()));

    // The enrollment fee is charged with a member's very first membership only.
    std::int64_t fee = 0;
    if (list->empty()) {
        // Presence decides, not the amount: a given 0 waives the fee, and the settings are read
        // only when no fee came with the sale. A fee given for a member who already has a loaded
        // membership is ignored.
        if (input.enrollment_fee_cents) {
            fee = *input.enrollment_fee_cents;
        } else {
            auto s = settings::get(conn);
            if (!s) return std::unexpected(std::move(s.error()));
            fee = s->enrollment_fee_cents;
        }
        if (fee < 0) return fail<SubscriptionView>(negative_fee());
    }

    auto id = insert(conn, input.member_id, *plan, *first, *last, std::nullopt, fee, now);
    if (!id) return std::unexpected(std::move(id.error()));
    return view_of(conn, *id, today);
}

Result<SubscriptionView> renew(const Connection& conn, std::int64_t id, std::string_view mode,
                               std::optional<std::int64_t> plan_id, Date today,
                               std::string_view now) {
    auto loaded = load_one(conn, id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const Sub& s = loaded->sub;
    const List list = loaded->list;
    if (s.cancelled_on) return fail<SubscriptionView>(cancelled());
    if (live_renewal(s, list))
        return fail<SubscriptionView>(
            CrmError("crm/subscription-already-renewed", "l'abbonamento e' gia' stato rinnovato"));
    // An open suspension moves the effective end every day, so a renewal "fromEnd" would have no
    // fixed first day.
    if (open_suspension(s))
        return fail<SubscriptionView>(CrmError(
            "crm/suspension-open", "c'e' una sospensione aperta: va chiusa prima del rinnovo"));
    if (auto m = members::ensure_active(conn, s.member_id); !m)
        return std::unexpected(std::move(m.error()));

    // Without a chosen plan, the one sold before is taken again, if it is still recorded. Its
    // terms are read afresh, so the renewal has today's price and length, not those of the old
    // membership.
    const auto chosen = plan_id ? plan_id : s.plan_id;
    if (!chosen) return fail<SubscriptionView>(CrmError("crm/plan-not-found", "piano inesistente"));
    auto plan = plans::get(conn, *chosen);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (!plan->active)
        return fail<SubscriptionView>(
            CrmError("crm/plan-inactive", "il piano non e' piu' in vendita"));

    Date first;
    if (mode == "fromToday") {
        switch (status(s, list, today)) {
            case Status::expired:
                first = today;
                break;
            // The day of the last entry is still occupied, so the renewal starts on the day after
            // at the earliest. Exhausted today, 12 March, it starts on the 13th; exhausted on the
            // 5th, it starts today.
            case Status::exhausted:
                // An exhausted membership has an exhaustion day on or before today.
                first = std::max(*exhausted_on(s, list, today) + 1, today);
                break;
            default:
                return fail<SubscriptionView>(
                    CrmError("crm/subscription-overlap",
                             "l'abbonamento non e' ancora scaduto: va rinnovato dalla scadenza"));
        }
    } else if (mode == "fromEnd") {
        // Uses the end with the suspended days added; starting after the stored end would overlap
        // the days won back by suspensions.
        first = effective_end(s, today) + 1;
    } else {
        return fail<SubscriptionView>(CrmError::invalid_input(
            fmt::format("modalita' di rinnovo sconosciuta: {}", util::citazione(mode))));
    }
    auto last = plan_end(*plan, first);
    if (!last) return std::unexpected(std::move(last.error()));
    // The list still holds the renewed membership, whose occupied days end before `first`; the
    // check is there to catch the member's other memberships.
    if (auto free = check_free(list, first, *last, today); !free)
        return std::unexpected(std::move(free.error()));

    // The fee is 0 because it belongs to a first membership. Passing `s.id` is what lets
    // `live_renewal` find the new row and refuse a second renewal.
    auto new_id = insert(conn, s.member_id, *plan, first, *last, s.id, 0, now);
    if (!new_id) return std::unexpected(std::move(new_id.error()));
    return view_of(conn, *new_id, today);
}

Result<SubscriptionView> suspend(const Connection& conn, std::int64_t id,
                                 std::string_view from_date, std::string_view reason, Date today) {
    auto loaded = load_one(conn, id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const Sub& s = loaded->sub;
    const List list = loaded->list;
    // `s` and `list` refer into `loaded`, which must stay alive and unchanged while they are used.
    // The cancelled and followed cases are refused first, because a suspension lengthens the
    // effective end and could push it into the later membership.
    if (s.cancelled_on) return fail<SubscriptionView>(cancelled());
    // A membership can be suspended only while no later membership of the member follows it.
    if (live_renewal(s, list) || next_of(s, list)) return fail<SubscriptionView>(has_renewal());
    auto first = parse_date("fromDate", from_date);
    if (!first) return std::unexpected(std::move(first.error()));
    // A new suspension must start after all the others have ended: with one from 3 to 10 March, a
    // start on the 10th is refused and the 11th passes. This keeps days from being counted twice
    // and allows one open suspension at a time.
    for (const auto& susp : s.suspensions)
        if (!susp.to_date || susp.from_date >= *first || *susp.to_date >= *first)
            return fail<SubscriptionView>(
                CrmError("crm/suspension-overlap", "si sovrappone a un'altra sospensione"));
    // The entry count plays no part: an exhausted membership can be suspended.
    if (status_at(s.period(), *first) != Status::active)
        return fail<SubscriptionView>(
            CrmError("crm/subscription-not-active",
                     fmt::format("l'abbonamento non e' attivo il {}", *first)));
    // Measured after trimming, the same text that is stored below, so blanks at the ends do not
    // count towards the limit.
    if (auto r = check_length("reason", util::unicode::trim(reason), TEXT_MAX); !r)
        return fail<SubscriptionView>(std::move(r.error()));

    // `to_date` is left out and so stays NULL, which is what marks the suspension as open until
    // `resume` or `cancel` ends it.
    auto w =
        query::run(conn,
                   "INSERT INTO subscription_suspensions (subscription_id, from_date, reason) "
                   "VALUES (?1, ?2, ?3)",
                   {Value(s.id), day(*first), Value(std::string(util::unicode::trim(reason)))});
    if (!w) return std::unexpected(std::move(w.error()));
    return view_of(conn, id, today);
}

Result<SubscriptionView> resume(const Connection& conn, std::int64_t id, std::string_view to_date,
                                Date today) {
    auto loaded = load_one(conn, id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const SuspRow* open = open_suspension(loaded->sub);
    if (!open)
        return fail<SubscriptionView>(
            CrmError("crm/no-open-suspension", "nessuna sospensione aperta"));
    auto last = parse_date("toDate", to_date);
    if (!last) return std::unexpected(std::move(last.error()));
    // `to_date` is the last suspended day, not the first day back. The same day as the start is
    // therefore accepted and makes a suspension of one day.
    if (*last < open->from_date)
        return fail<SubscriptionView>(
            CrmError::invalid_input("la ripresa non puo' precedere l'inizio della sospensione"));

    auto w = query::run(conn, "UPDATE subscription_suspensions SET to_date = ?1 WHERE id = ?2",
                        {day(*last), Value(open->id)});
    if (!w) return std::unexpected(std::move(w.error()));
    return view_of(conn, id, today);
}

Result<SubscriptionView> cancel(const Connection& conn, std::int64_t id, const CancelInput& input,
                                Date today) {
    auto loaded = load_one(conn, id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const Sub& s = loaded->sub;
    if (s.cancelled_on) return fail<SubscriptionView>(cancelled());
    // Only a live renewal blocks: a later membership that renews something else does not.
    if (live_renewal(s, loaded->list)) return fail<SubscriptionView>(has_renewal());
    if (auto r = check_length("reason", util::unicode::trim(input.reason), TEXT_MAX); !r)
        return fail<SubscriptionView>(std::move(r.error()));
    auto on = parse_date("cancelledOn", input.cancelled_on);
    if (!on) return std::unexpected(std::move(on.error()));
    // Cancelling on the first day itself is allowed and makes the membership void; it then
    // occupies no day and no longer counts as a renewal.
    if (*on < s.start_date)
        return fail<SubscriptionView>(
            CrmError::invalid_input("la disdetta non puo' precedere l'inizio dell'abbonamento"));
    if (input.refund_cents && *input.refund_cents < 0)
        return fail<SubscriptionView>(
            CrmError::invalid_input("il rimborso non puo' essere negativo"));
    // No more goes back than the member paid for it: its price and its enrolment fee.
    if (input.refund_cents && *input.refund_cents > paid_for(s))
        return fail<SubscriptionView>(CrmError::invalid_input(
            fmt::format("il rimborso non puo' superare quanto pagato per l'abbonamento: al "
                        "massimo {} tra prezzo e quota d'iscrizione",
                        italian_amount(paid_for(s)))));

    // The open suspension ends where the membership ends, or goes when it starts later.
    if (const SuspRow* open = open_suspension(s)) {
        auto w =
            open->from_date < *on
                ? query::run(conn, "UPDATE subscription_suspensions SET to_date = ?1 WHERE id = ?2",
                             {day(*on - 1), Value(open->id)})
                : query::run(conn, "DELETE FROM subscription_suspensions WHERE id = ?1",
                             {Value(open->id)});
        if (!w) return std::unexpected(std::move(w.error()));
    }
    // A reason of blanks only is stored as NULL, so "no reason" has one form in the table. A
    // refund that is not given is NULL as well, distinct from a refund of 0.
    const auto reason = util::unicode::trim(input.reason);
    auto w = query::run(
        conn,
        "UPDATE subscriptions SET cancelled_on = ?1, cancel_reason = ?2, refund_cents = ?3 "
        "WHERE id = ?4",
        {day(*on), reason.empty() ? store::sql::null() : Value(std::string(reason)),
         store::sql::opt(input.refund_cents), Value(id)});
    if (!w) return std::unexpected(std::move(w.error()));
    return view_of(conn, id, today);
}

Result<SubscriptionView> correct(const Connection& conn, std::int64_t id, const CorrectInput& input,
                                 Date today) {
    // Reads the row directly and not through `load_one`, which answers "not found" for a
    // membership with no period. This way a membership whose stored dates have no meaning can be
    // given valid ones.
    auto st = query::prepare(
        conn, "SELECT member_id, start_date, end_date FROM subscriptions WHERE id = ?1",
        {Value(id)});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = lift(st->step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return fail<SubscriptionView>(subscription_not_found());
    const std::int64_t member = query::int_of(*st, 0).value_or(0);
    // Each day as given, or as stored when it is not: both must be days.
    const auto day_of = [&](std::string_view name, const std::optional<std::string>& given,
                            int col) -> Result<Date> {
        if (given) return parse_date(name, *given);
        const Value v = st->get_value(col);
        const auto* t = std::get_if<std::string>(&v);
        if (const auto d = t ? stored::date(*t) : std::nullopt) return *d;
        // A stored day with no meaning is put through the parser of typed dates, so the refusal
        // names the field that the caller still has to supply.
        return parse_date(name, stored::value_text(v));
    };
    auto first = day_of("startDate", input.start_date, 1);
    if (!first) return std::unexpected(std::move(first.error()));
    auto last = day_of("endDate", input.end_date, 2);
    if (!last) return std::unexpected(std::move(last.error()));
    if (*last < *first)
        return fail<SubscriptionView>(
            CrmError::invalid_input("la fine non puo' precedere l'inizio"));
    auto list = load(conn, member);
    if (!list) return std::unexpected(std::move(list.error()));
    // The membership's old period must leave the list first; otherwise moving its end by a single
    // day would be refused as an overlap with itself.
    std::erase_if(*list, [&](const Sub& s) { return s.id == id; });
    if (auto r = check_free(*list, *first, *last, today); !r)
        return std::unexpected(std::move(r.error()));
    if (auto w = query::run(conn,
                            "UPDATE subscriptions SET start_date = ?1, end_date = ?2 WHERE id = ?3",
                            {day(*first), day(*last), Value(id)});
        !w)
        return std::unexpected(std::move(w.error()));
    return view_of(conn, id, today);
}

Result<void> remove(const Connection& conn, std::int64_t id) {
    // A DELETE that matches no row succeeds in SQL, so the row is looked for first to tell an
    // unknown id from a removal.
    auto exists = query::any_row(conn, "SELECT id FROM subscriptions WHERE id = ?1", {Value(id)});
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return std::unexpected(subscription_not_found());
    // Renewals stay, renewing nothing; suspensions go before their membership.
    if (auto w = query::run(
            conn, "UPDATE subscriptions SET renewal_of = NULL WHERE renewal_of = ?1", {Value(id)});
        !w)
        return w;
    // Runs only once the renewals have been unlinked; a failure in either step returns at once and
    // leaves the membership row in place.
    if (auto w = query::run(conn, "DELETE FROM subscription_suspensions WHERE subscription_id = ?1",
                            {Value(id)});
        !w)
        return w;
    return query::run(conn, "DELETE FROM subscriptions WHERE id = ?1", {Value(id)});
}

}  // namespace crm::subscriptions
