#pragma once
// Memberships sold to members (table `subscriptions`) with their suspensions (table
// `subscription_suspensions`), and the entries that entry-limited memberships count from the
// member's visits (table `crm_visits`).
//
// Nothing about a membership's state is stored. Status, effective end, entries used, exhaustion,
// renewal links and occupied days are worked out on demand from the stored row, its suspensions,
// the member's other memberships, the member's "in" visits and the day asked about (D, the
// `today` of the calling sub-command).
//
// Reading, for other modules
// --------------------------
// - `load(conn, member)`: every membership of one member (or of every member with no id),
//   ordered by start_date, then id, each with its suspensions and entry days. Always exactly three
//   statements, whatever the amount of data. Loading every member gives one flat list: group it
//   with `by_member` before calling the functions below, which take "the member's list".
// - `load_one(conn, id)`: one membership and its member's list ("crm/subscription-not-found").
// - On a `Sub` and its member's list (the Sub itself included; only that member's memberships,
//   since member ids are not compared) and a day D, all pure:
//     `status`          cancelled, future, suspended, active, exhausted or expired on D
//     `effective_end`   end_date plus the suspended days seen on D (never cut by a cancellation
//                       or an exhaustion)
//     `entries_until`   last day whose visits count on D
//     `used_entries`    entries counted on D (may exceed the total)
//     `exhausted_on`    day of the visit that used the last entry, or none (may lie after D)
//     `occupied_span`   the days the membership blocks for other sales, or none
//     `next_of`, `live_renewal`, `is_void`
//     `view`            the JSON view `SubscriptionView`
// - `Sub::period()`: the `crm::Period` for `crm::status_at` / `crm::occupied`.
// - `check_free(list, first, last, D)`: "crm/subscription-overlap" when the days meet an
//   occupied span of the list.
//
// Rules, in one place
// -------------------
// - Suspended days on D: each suspension counts to_date - from_date + 1 (an open one up to D),
//   0 when not positive. A closed suspension counts in full even when it lies after D.
// - Void: cancelled_on set and on or before start_date. A void membership is never a renewal, a
//   next membership or `followedBy`, and occupies no day.
// - Next membership of S: the member's not-void membership with a later start_date than S's,
//   earliest start, then lowest id.
// - Live renewal of S: a not-void membership whose renewal_of is S's id.
// - Counting limit on D: the smallest of the effective end, the day before cancelled_on and the
//   day before the next membership's start. Entries are the "in" visits from start_date to that
//   limit, two on one day counting twice.
// - Exhaustion day: with entries_total >= 1 and at least that many entries counted, the day of the
//   entries_total-th entry.
// - Status on D, first rule that holds: cancelled (cancelled_on <= D), future (D < start),
//   suspended (a suspension covers D), active (D <= effective end; "exhausted" instead when the
//   exhaustion day is on or before D), expired.
// - Occupied span on D: start to effective end, cut to the day before cancelled_on, cut to the
//   exhaustion day; none when it ends before it starts.
//
// Writing
// -------
// `sell`, `renew`, `suspend`, `resume`, `cancel`, `remove` (the sub-command
// crm_subscription_delete) and `insert`. Each runs its checks in a fixed order, stops at the first
// refusal and writes only after the last check; none opens a transaction (the dispatcher's write
// transaction holds the checks and the writes together). Each answers the view of the membership on
// `today`.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "crm/json_read.hpp"
#include "crm/plans.hpp"
#include "crm/stored.hpp"
#include "store/sqlite.hpp"

namespace crm::subscriptions {

using store::sql::Connection;
using store::sql::Statement;

// The sixteen membership columns, in the order `sub_from_row` expects them.
inline constexpr std::string_view COLUMNS =
    "id, member_id, plan_id, plan_name, price_cents, duration_n, duration_unit, start_date, "
    "end_date, renewal_of, enrollment_fee_cents, cancelled_on, cancel_reason, refund_cents, "
    "created_at, entries_total";

// ---------------------------------------------------------------------------------------------
// Loaded values

// One suspension: first suspended day, last suspended day (none while open), reason ("" if none).
// JSON {id, fromDate, toDate, reason}.
struct SuspRow {
    std::int64_t id = 0;
    Date from_date;
    std::optional<Date> to_date;
    std::string reason;
    bool operator==(const SuspRow&) const = default;
};
void to_json(nlohmann::json& j, const SuspRow& s);
void to_json(nlohmann::ordered_json& j, const SuspRow& s);

// One stored membership, with its suspensions and, for an entry-limited one, its entry days.
struct Sub {
    std::int64_t id = 0;
    std::int64_t member_id = 0;
    std::optional<std::int64_t> plan_id;  // none once the plan was deleted
    std::string plan_name;
    std::int64_t price_cents = 0;
    // As sold; none for a stored value with no meaning (crm/stored.hpp).
    std::optional<std::int64_t> duration_n;
    std::string duration_unit;  // "day" or "month" as sold (any text a restore brought back)
    Date start_date;
    Date end_date;  // nominal last day, before suspensions
    std::optional<std::int64_t> renewal_of;
    std::int64_t enrollment_fee_cents = 0;
    std::optional<Date> cancelled_on;  // first day it no longer applies
    std::optional<std::string> cancel_reason;
    std::optional<std::int64_t> refund_cents;
    std::string created_at;                     // as stored
    std::optional<std::int64_t> entries_total;  // none: no entry limit

    // Ordered by from_date, then id.
    std::vector<SuspRow> suspensions;
    // Only with entries_total: the day of every "in" visit of the member on or after start_date,
    // one per visit, in the order of the visit instant then visit id.
    std::vector<Date> entry_days;

    // Start, nominal end, cancellation day and one Span per suspension, in order.
    Period period() const;
    bool operator==(const Sub&) const = default;
};

// A membership and its member's whole list (the membership included).
struct Loaded {
    Sub sub;
    std::vector<Sub> list;
};

// Whether a load reads the entry days of entry-limited memberships (statuses and entries left
// count them) or leaves them empty, for callers that never count entries (the agenda's deadlines,
// the churn risk and the monthly figures look at the periods only).
enum class EntryDays { read, skipped };

// Memberships of one member (or of everyone with none), ordered by start_date, then id. Three
// statements for one member: suspensions, entry days, memberships; the whole gym's entry days are
// two (`entry_days_of_gym`), none when skipped. Every value is read as the judge of its kind reads
// it (crm/stored.hpp), what has no meaning as missing: a membership whose start or end has none is
// left out (it covers no day), a suspension whose first day has none too; an end of suspension or
// a cancellation with none is no end, no cancellation; an amount with none is 0 (a refund none).
// No stored value fails the load. `Texts::listed` reads the
// plan's name and the reasons as a list carries them (their list copies), for lists, reports and
// checks; the membership's page and the writes read them whole.
// `unreadable`, when given, counts per member the memberships left out for want of a period.
Result<std::vector<Sub>> load(const Connection& conn, std::optional<std::int64_t> member_id,
                              EntryDays entry_days = EntryDays::read, Texts texts = Texts::whole,
                              std::unordered_map<std::int64_t, std::int64_t>* unreadable = nullptr);

// A membership whose start or end cannot be read (crm/stored.hpp): it has no period, covers no
// day and is left out of every load, while the member paid for it. Its member's page shows it
// with its stored texts, to be corrected (`correct`) or deleted. JSON {id, memberId, planId,
// planName, priceCents, durationN, durationUnit, startDate, endDate (each null when it cannot be
// read), enrollmentFeeCents, cancelledOn, cancelReason, refundCents, createdAt, kept ({"startDate":
// its stored text...})}.
struct Unreadable {
    std::int64_t id = 0;
    std::int64_t member_id = 0;
    std::optional<std::int64_t> plan_id;
    std::string plan_name;
    std::int64_t price_cents = 0;
    std::optional<std::int64_t> duration_n;
    std::string duration_unit;
    std::optional<Date> start_date;
    std::optional<Date> end_date;
    std::int64_t enrollment_fee_cents = 0;
    std::optional<Date> cancelled_on;
    std::optional<std::string> cancel_reason;
    std::optional<std::int64_t> refund_cents;
    std::string created_at;
    stored::Kept kept;
    bool operator==(const Unreadable&) const = default;
};
void to_json(nlohmann::json& j, const Unreadable& u);
void to_json(nlohmann::ordered_json& j, const Unreadable& u);
// The member's memberships without a period, by id.
Result<std::vector<Unreadable>> unreadable(const Connection& conn, std::int64_t member_id);
// "crm/subscription-not-found" "abbonamento inesistente" when there is no such membership.
Result<Loaded> load_one(const Connection& conn, std::int64_t id);
// The memberships of the listed members (of every member with none), grouped by member, each
// member's list in load order, with only what `status`, `effective_end`, `entries_of` and a choice
// by start and id read: id, member_id, start_date, end_date, cancelled_on, entries_total, the
// suspensions (reasons as listed) and the entry days; every other field keeps its default. Three
// statements, the listed members' through the member index. Stored values read as in `load`.
// `unreadable`, when given, counts per member the memberships left out for want of a period.
Result<std::unordered_map<std::int64_t, std::vector<Sub>>> load_for_status(
    const Connection& conn, std::optional<std::span<const std::int64_t>> member_ids,
    std::unordered_map<std::int64_t, std::int64_t>* unreadable = nullptr);
// The memberships of the whole gym member by member: `member(list)` once for each member who has
// any, in member id order, the list ordered by start_date, then id, each membership with its
// suspensions (ordered by from_date, then id; reasons left empty) and no entry days. Only what the
// periods and the money read: id, member_id, price_cents, start_date, end_date,
// enrollment_fee_cents, cancelled_on, refund_cents and created_at cut to its first 10 characters;
// every other field keeps its default. One statement (the memberships through the member index,
// each joined with its suspensions); only one member's list is held at a time. Stored values read
// as in `load`.
Result<void> each_member_list(const Connection& conn,
                              const std::function<void(std::span<const Sub>)>& member);
// The flat list of `load` without a member, split by member_id; each list keeps the load order.
std::unordered_map<std::int64_t, std::vector<Sub>> by_member(std::vector<Sub>&& all);

// subscription id -> its suspensions, ordered by from_date, then id.
Result<std::unordered_map<std::int64_t, std::vector<SuspRow>>> load_suspensions(
    const Connection& conn, std::optional<std::int64_t> member_id, Texts texts = Texts::whole);
// member id -> the days of the member's "in" visits from the earliest start of the member's
// entry-limited memberships, ordered by visit instant, then id. Only members with an
// entry-limited membership appear.
Result<std::unordered_map<std::int64_t, std::vector<Date>>> load_entry_days(
    const Connection& conn, std::optional<std::int64_t> member_id);
// A membership read from COLUMNS starting at column `first`; empty suspensions and entry days.
// None for one whose start or end has no meaning (see `load`).
Result<std::optional<Sub>> sub_from_row(const Statement& st, int first = 0);

// ---------------------------------------------------------------------------------------------
// Derived quantities (pure; `list` is the member's list)

using List = std::span<const Sub>;

bool is_void(const Sub& s);
std::int64_t suspended_days(const Sub& s, Date d);
Date effective_end(const Sub& s, Date d);
// The member's next not-void membership after `s`, or none.
const Sub* next_of(const Sub& s, List list);
// The first not-void membership of the list (in its order) that renews `s`, or none.
const Sub* live_renewal(const Sub& s, List list);
// The first suspension without a last day, or none.
const SuspRow* open_suspension(const Sub& s);

Date entries_until(const Sub& s, List list, Date d);
std::int64_t used_entries(const Sub& s, List list, Date d);
std::optional<Date> exhausted_on(const Sub& s, List list, Date d);
Status status(const Sub& s, List list, Date d);
std::optional<std::pair<Date, Date>> occupied_span(const Sub& s, List list, Date d);

// Nothing when first..last meets no occupied span of the list; otherwise
// "crm/subscription-overlap" "si sovrappone all'abbonamento {id} ({s} - {e})" naming the first
// membership of the list that overlaps.
Result<void> check_free(List list, Date first, Date last, Date d);
// Last day of a period of the plan from `first`; "crm/invalid-input"
// "unita' di durata sconosciuta: {unit}" for a unit other than "day" and "month", and
// "il periodo andrebbe oltre il 9999-12-31" when the first or the last day could not be stored.
Result<Date> plan_end(const plans::Plan& plan, Date first);

// ---------------------------------------------------------------------------------------------
// The JSON view

// JSON {total, used, remaining, exhaustedOn}.
struct Entries {
    std::int64_t total = 0;
    std::int64_t used = 0;
    std::int64_t remaining = 0;        // total - used, at least 0
    std::optional<Date> exhausted_on;  // only when on or before the day of the view
    bool operator==(const Entries&) const = default;
};
void to_json(nlohmann::json& j, const Entries& e);
void to_json(nlohmann::ordered_json& j, const Entries& e);

// A membership as the sub-commands answer it, seen on a day. JSON, every key always present,
// null for an absent value: {id, memberId, planId, planName, priceCents, durationN, durationUnit,
// startDate, endDate, effectiveEnd, status, renewalOf, renewedBy, followedBy,
// enrollmentFeeCents, cancelledOn, cancelReason, refundCents, suspensions, createdAt, entries}.
struct SubscriptionView {
    std::int64_t id = 0;
    std::int64_t member_id = 0;
    std::optional<std::int64_t> plan_id;
    std::string plan_name;
    std::int64_t price_cents = 0;
    std::optional<std::int64_t> duration_n;
    std::string duration_unit;
    Date start_date;
    Date end_date;
    Date effective_end;
    Status status = Status::active;
    std::optional<std::int64_t> renewal_of;
    std::optional<std::int64_t> renewed_by;   // live renewal
    std::optional<std::int64_t> followed_by;  // next membership
    std::int64_t enrollment_fee_cents = 0;
    std::optional<Date> cancelled_on;
    std::optional<std::string> cancel_reason;
    std::optional<std::int64_t> refund_cents;
    std::vector<SuspRow> suspensions;
    std::string created_at;
    std::optional<Entries> entries;  // only for an entry-limited membership
    bool operator==(const SubscriptionView&) const = default;
};
void to_json(nlohmann::json& j, const SubscriptionView& v);
void to_json(nlohmann::ordered_json& j, const SubscriptionView& v);

SubscriptionView view(const Sub& s, List list, Date d);
// The `entries` of the view: none without an entry limit.
std::optional<Entries> entries_of(const Sub& s, List list, Date d);
// `load_one`, then `view`.
Result<SubscriptionView> view_of(const Connection& conn, std::int64_t id, Date d);

// ---------------------------------------------------------------------------------------------
// Operations

// Argument `input` of crm_subscription_sell. Keys not listed are ignored.
struct SellInput {
    std::int64_t member_id = 0;                        // memberId
    std::int64_t plan_id = 0;                          // planId
    std::string start_date;                            // startDate, checked by `sell`
    std::optional<std::int64_t> enrollment_fee_cents;  // absent or null: the CRM setting

    static constexpr std::string_view json_name = "SellInput";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("memberId", &SellInput::member_id),
                          required("planId", &SellInput::plan_id),
                          required("startDate", &SellInput::start_date),
                          optional("enrollmentFeeCents", &SellInput::enrollment_fee_cents)};
    }
};

// What crm_subscription_cancel hands to `cancel`: the day still as text, the reason as typed.
struct CancelInput {
    std::string cancelled_on;
    std::string reason;
    std::optional<std::int64_t> refund_cents;
};

// Argument `input` of crm_subscription_correct: the days to store; an absent one stays as
// stored (the form sends only what the person typed).
struct CorrectInput {
    std::optional<std::string> start_date;  // startDate
    std::optional<std::string> end_date;    // endDate

    static constexpr std::string_view json_name = "CorrectInput";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{optional("startDate", &CorrectInput::start_date),
                          optional("endDate", &CorrectInput::end_date)};
    }
};

// Corrects the first and last day of a membership (one whose stored days cannot be read, as its
// member's page offers). Refusals in this order: "crm/subscription-not-found", "crm/invalid-date"
// (a day given that is not one, or a stored one left that cannot be read: "data non valida in
// {startDate|endDate}: «{text}»"), "crm/invalid-input" "la fine non puo' precedere l'inizio",
// "crm/subscription-overlap" (the member's other memberships). Answers the view on `today`.
Result<SubscriptionView> correct(const Connection& conn, std::int64_t id, const CorrectInput& input,
                                 Date today);

// Sells a membership of the plan from startDate. Refusals in this order: "crm/member-not-found",
// "crm/member-archived", "crm/plan-not-found", "crm/plan-inactive", "crm/invalid-date"
// (startDate), "crm/invalid-input" (plan unit), "crm/subscription-overlap", "crm/invalid-input"
// "la quota d'iscrizione non puo' essere negativa". The enrollment fee is charged on the
// member's first membership only (the input's, else the setting); later ones carry 0.
Result<SubscriptionView> sell(const Connection& conn, const SellInput& input, Date today,
                              std::string_view now);
// A new membership renewing `id`, with the given plan or the renewed one's, from the day after
// its effective end ("fromEnd") or, once it expired or ran out of entries, from today
// ("fromToday"). No enrollment fee. Refusals in this order: "crm/subscription-not-found",
// "crm/subscription-cancelled", "crm/subscription-already-renewed", "crm/suspension-open",
// "crm/member-not-found", "crm/member-archived", "crm/plan-not-found", "crm/plan-inactive",
// "crm/subscription-overlap" (fromToday too early), "crm/invalid-input" (mode), "crm/invalid-input"
// (plan unit), "crm/subscription-overlap".
Result<SubscriptionView> renew(const Connection& conn, std::int64_t id, std::string_view mode,
                               std::optional<std::int64_t> plan_id, Date today,
                               std::string_view now);
// Opens a suspension from `from_date` (reason trimmed, stored even when empty). Refusals in this
// order: "crm/subscription-not-found", "crm/subscription-cancelled",
// "crm/subscription-has-renewal" (a live renewal or any next membership), "crm/invalid-date"
// (fromDate), "crm/suspension-overlap", "crm/subscription-not-active" (by `crm::status_at`, so an
// exhausted membership can be suspended).
Result<SubscriptionView> suspend(const Connection& conn, std::int64_t id,
                                 std::string_view from_date, std::string_view reason, Date today);
// Closes the open suspension with `to_date` as its last day. Refusals in this order:
// "crm/subscription-not-found", "crm/no-open-suspension", "crm/invalid-date" (toDate),
// "crm/invalid-input" "la ripresa non puo' precedere l'inizio della sospensione".
Result<SubscriptionView> resume(const Connection& conn, std::int64_t id, std::string_view to_date,
                                Date today);
// Cancels from `cancelled_on` (on start_date: void). The open suspension is closed the day before
// or, when it begins on or after that day, deleted. Refusals in this order:
// "crm/subscription-not-found", "crm/subscription-cancelled", "crm/subscription-has-renewal",
// "crm/invalid-date" (cancelledOn), "crm/invalid-input" (before the start), "crm/invalid-input"
// (negative refund), "crm/invalid-input" (a refund above the price plus the enrolment fee).
Result<SubscriptionView> cancel(const Connection& conn, std::int64_t id, const CancelInput& input,
                                Date today);
// Deletes the membership and its suspensions; its renewals stay and renew nothing.
// "crm/subscription-not-found".
Result<void> remove(const Connection& conn, std::int64_t id);
// Inserts a membership holding a copy of the plan (id, name, price, duration, entry count);
// answers the new id.
Result<std::int64_t> insert(const Connection& conn, std::int64_t member_id, const plans::Plan& plan,
                            Date first, Date last, std::optional<std::int64_t> renewal_of,
                            std::int64_t fee_cents, std::string_view created_at);

CrmError subscription_not_found();  // "crm/subscription-not-found" "abbonamento inesistente"

}  // namespace crm::subscriptions
