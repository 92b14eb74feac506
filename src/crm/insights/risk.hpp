#pragma once
// Churn-risk signals: for every member not archived who holds a membership in effect today, five
// signals from the recent activity and the end of that membership; the members with at least one,
// the most flagged first. Sub-command crm_report_at_risk; reads only.
//
// Reads, once per call: bookings, workouts, the visits from T-84 on (insights/activity.hpp), every
// membership (`subscriptions::load`, without entry days) and the members not archived (one query,
// by id); then everything is joined in memory through hash maps keyed by member id. The latest
// older entry is looked up only for a member flagged inactive with no visit from T-84 on (the index
// by member and time, from the newest pass back).
//
// With T = today:
// - Windows, both ends included: recent T-28..T-1, previous T-84..T-29. Activity of T itself is in
//   neither. Each record counts, two on one day count twice.
// - Past lessons are the bookings dated before T (missed or not); a booking dated T or later puts
//   the member in "booked ahead". Workouts and visits count up to T included.
// - Effective end of a membership: `crm::occupied` as of T (end plus suspended days, cut to the day
//   before a cancellation); none means a void span.
// - In effect on T: `crm::status_at` is active (entry counts are not looked at).
// - Current membership: among those in effect on T with a span, the latest effective end (equal
//   ends: the later in load order). A member without one is not looked at.
// Signals, in this order:
//   lessons_drop, workouts_drop (members with an athlete key), visits_drop: `drop`;
//   inactive {days}: the current membership started on or before T-14, no booking from T on, and
//     the last activity (past lessons, workouts, visits) is before T-14 or missing; days is T minus
//     that activity, or T minus the membership's start when there is none;
//   expiring {days}: no later-starting membership of the member with a span, and the effective end
//     lies T..T+14; days is the difference.
// Order: more signals first, then subscriptionEnd, then the lower-cased name (full Unicode) byte
// by byte, then member id.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::insights::risk {

using Connection = store::sql::Connection;

inline constexpr std::int64_t RECENT_DAYS = 28;     // T-28..T-1
inline constexpr std::int64_t PREVIOUS_FIRST = 84;  // T-84..
inline constexpr std::int64_t PREVIOUS_LAST = 29;   // ..T-29
inline constexpr std::int64_t INACTIVE_DAYS = 14;
inline constexpr std::int64_t EXPIRING_DAYS = 14;

// One signal. JSON {kind, recent, previous, days}, each of the last three left out when absent.
struct Signal {
    std::string kind;  // lessons_drop, workouts_drop, visits_drop, inactive, expiring
    std::optional<std::int64_t> recent;
    std::optional<std::int64_t> previous;
    std::optional<std::int64_t> days;
    bool operator==(const Signal&) const = default;
};

// One member at risk. JSON {memberId, memberName, phone, athleteKey, subscriptionEnd, signals},
// phone and athleteKey null when absent, subscriptionEnd YYYY-MM-DD.
struct AtRisk {
    std::int64_t member_id = 0;
    std::string member_name;  // "last first"
    std::optional<std::string> phone;
    std::optional<std::string> athlete_key;
    Date subscription_end;
    std::vector<Signal> signals;
    bool operator==(const AtRisk&) const = default;
};

void to_json(nlohmann::json& j, const Signal& s);
void to_json(nlohmann::ordered_json& j, const Signal& s);
void to_json(nlohmann::json& j, const AtRisk& a);
void to_json(nlohmann::ordered_json& j, const AtRisk& a);

// The drop test: previous >= 2 and 4 x recent < previous. A "workouts_drop" signal carrying both
// numbers when it holds, none otherwise.
std::optional<Signal> drop(std::int64_t recent, std::int64_t previous);

// crm_report_at_risk.
Result<std::vector<AtRisk>> at_risk(const Connection& conn, Date today);

}  // namespace crm::insights::risk
