#pragma once
// The agenda of a date range: every agenda series expanded over the range (exceptions applied,
// lessons labelled with their room, instructor, capacity and booking counts, the member's name),
// followed by the deadlines of memberships and medical certificates (agenda/sources.hpp), in one
// fixed order. Sub-commands crm_agenda_range and crm_member_appointments; clash detection
// (classes/clashes.hpp) works on the same list.
//
// Reads only, in a fixed number of statements whatever the size of the data, combined in memory
// through hash maps: whole tables of exceptions, lesson overrides, courses, rooms, instructors,
// series; then the names of the members the series name (those rows only); then the booking counts
// of the expanded lessons only (their series, from the first to the last rule date); then the
// active members' summaries, once for both kinds of deadline; then (subscription deadlines)
// suspensions, entry days, memberships; then (certificate deadlines) latest certificates.
// The range is checked before anything is read. Every stored value is read as the judge of its kind
// reads it (crm/stored.hpp): a series whose start has no meaning has no occurrence, a certificate
// whose expiry has none is left out; no stored value fails the call.
//
// Order of the list (one stable sort, texts compared byte by byte):
//   date; all-day before timed; `rank` of the kind; start time (none as ""); key.
// So within one day: all-day subscription deadlines, certificate deadlines, gym events,
// appointments, generic items, tasks and lessons; then the timed items in the same kind order, each
// kind by start time.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/classes/lessons.hpp"
#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::agenda::range {

using Connection = store::sql::Connection;

// The longest range, both ends counted.
inline constexpr std::int64_t MAX_DAYS = 400;
// crm_member_appointments: the days looked at after today, and the most items answered.
inline constexpr std::int64_t APPOINTMENT_DAYS = 365;
inline constexpr std::size_t APPOINTMENT_LIMIT = 20;

// One entry of the agenda. JSON: the 19 keys below in this order, absent values null; on lesson
// items the nine keys of lessons::LessonInfo follow, on other items none of them.
struct AgendaItem {
    std::string source;  // "series", "certificate", "subscription"
    std::string key;     // "series:{id}:{occurrenceDate}", "certificate:{id}", ...
    std::optional<std::int64_t> series_id;       //
    std::optional<std::string> occurrence_date;  // the rule's date, kept when moved
    std::string kind;  // series kinds, "certificate_expiry", "subscription_expiry"
    std::optional<std::string> category;
    std::string title;
    std::optional<std::string> notes;  // a moved occurrence's own; null: the series' (not repeated)
    std::optional<std::string> color;
    std::string date;      // the first day it takes place, YYYY-MM-DD
    std::string end_date;  // all-day: the last day it covers; timed: `date`
    bool all_day = false;
    std::optional<std::string> start_time;  // "HH:MM"
    std::optional<std::int64_t> duration_min;
    std::optional<std::int64_t> member_id;
    std::optional<std::string> member_name;  // last name, a blank, first name
    std::optional<std::string> detail;       // certificate kind or plan name
    bool recurring = false;
    std::optional<bool> done;                            // tasks only
    std::optional<classes::lessons::LessonInfo> lesson;  // lessons only
    // A moved occurrence's day, time or duration stored without a meaning ("kept" in the JSON):
    // the event dialog shows it and keeps it unless edited.
    stored::Kept kept;
    bool operator==(const AgendaItem&) const = default;
};

void to_json(nlohmann::json& j, const AgendaItem& item);
void to_json(nlohmann::ordered_json& j, const AgendaItem& item);

// Sort rank of a kind: subscription_expiry 0, certificate_expiry 1, gym_event 2, appointment 3,
// generic 4, anything else 5.
int rank(std::string_view kind);

// True when `a` comes before `b` in the agenda's order.
bool before(const AgendaItem& a, const AgendaItem& b);

// member id -> "{last_name} {first_name}" of the given members that have a row, archived ones
// included; one statement.
Result<std::unordered_map<std::int64_t, std::string>> member_names(
    const Connection& conn, const std::set<std::int64_t>& ids);

// Whether series_items reads the lessons' booking counts; without them every lesson shows 0
// booked, 0 waiting, 0 to notify (for callers that look at times, rooms and people only).
enum class Counting { counted, skipped };

// The occurrences of the agenda series alone over [from, to] (the range refused as agenda_range
// refuses it), not sorted: agenda_range without the deadlines, which are all-day items.
Result<std::vector<AgendaItem>> series_items(const Connection& conn, Date from, Date to,
                                             Counting counting = Counting::counted);

// The agenda from `from` to `to`, both included. Refusals, before any read: `to` before `from`:
// "crm/invalid-input" "l'intervallo finisce prima di cominciare"; more than MAX_DAYS days:
// "crm/range-too-wide" "al massimo 400 giorni". `today` only moves the deadline of a membership
// with an open suspension (its suspended days count up to today).
// An occurrence that began before `from` and still covers it (an all-day item of several days)
// keeps its own earlier `date`.
Result<std::vector<AgendaItem>> agenda_range(const Connection& conn, Date from, Date to,
                                             Date today);

// The member's coming appointments: the items of agenda_range(today, today + 365, today) of kind
// "appointment" naming the member, in agenda order, the first 20 (an appointment of several days
// that began earlier and still covers today included). "crm/member-not-found" for an unknown id.
// Reads only the member, the member's appointment series (by the member index) and their
// exceptions, three statements: the gym's other series, lessons and deadlines are never loaded.
Result<std::vector<AgendaItem>> member_appointments(const Connection& conn, std::int64_t member_id,
                                                    Date today);

}  // namespace crm::agenda::range
