#pragma once
// Monthly figures of the gym: one row of key figures for every calendar month of a range of at
// most 36 months. Sub-command crm_report_monthly; reads only.
//
// Reads, once per call, after the month texts and the range are checked: every membership, member
// by member (`subscriptions::each_member_list`), then bookings, lesson fills, workouts and visits
// (insights/activity.hpp). Each record is counted into its month as it is read: what the call holds
// is one member's memberships, the lessons' fills and the months, whatever the size of the gym.
//
// A month M (first day F, last day L) is measured up to its cut-off K = min(today, L). A month that
// begins after today is a row of zeros with null rates.
// Counted memberships: those whose span is not void, each with its effective end as of today
// (`crm::occupied`: end plus suspended days, cut to the day before a cancellation), grouped by
// member and sorted by start_date, then id; the first of a member's list is its first membership.
// In effect on a day: `crm::status_at` gives active (entry counts are not looked at).
// Sold in M on or before K: created_at has at least 10 characters, its first 7 are M written
// YYYY-MM and its first 10 are not after K.
//   active        members with a counted membership in effect on K
//   newMembers    members whose first counted membership starts F..K
//   renewals      counted memberships other than a member's first, sold in M on or before K
//   expired       members whose counted memberships include one with effective end E, F <= E <= K
//                 and E < today (the latest such E; equal ends: the later in the list)
//   lost          those of them with no other counted membership starting after the expired one's
//                 start, on or before E + 30, and ending after E
//   renewed       expired - lost
//   renewalRate   renewed / expired x 100, null when nothing expired
//   provisional   E + 30 >= today for an expired member
//   soldCents     price + enrollment fee of every membership sold in M on or before K (void ones
//                 too), minus refundCents
//   refundCents   refunds of the memberships cancelled F..K
//   lessonsBooked, lessonsNoShow, workouts, visits: the activity records dated F..K (no-shows:
//                 the missed bookings)
//   lessonFillPct mean of booked / capacity x 100 over the lesson fills dated F..K with a
//                 capacity above 0, null when none
//   avgMinutes    mean stay of the visits dated F..K that have one, null when none has
// Archived members count like the others. Rates are rounded to one decimal, halves away from zero.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::insights::monthly {

using Connection = store::sql::Connection;

// The most months one call answers.
inline constexpr std::int64_t MAX_MONTHS = 36;
// Days after an effective end within which a new membership counts as its renewal.
inline constexpr std::int64_t RENEWAL_DAYS = 30;

// One month. JSON, 17 keys in this order: month, active, newMembers, renewals, expired, lost,
// renewed, renewalRate, provisional, soldCents, refundCents, lessonsBooked, lessonsNoShow,
// lessonFillPct, workouts, visits, avgMinutes; the three rates are numbers with one decimal or
// null.
struct MonthRow {
    std::string month;  // YYYY-MM
    std::int64_t active = 0;
    std::int64_t new_members = 0;
    std::int64_t renewals = 0;
    std::int64_t expired = 0;
    std::int64_t lost = 0;
    std::int64_t renewed = 0;
    std::optional<double> renewal_rate;
    bool provisional = false;
    std::int64_t sold_cents = 0;
    std::int64_t refund_cents = 0;
    std::int64_t lessons_booked = 0;
    std::int64_t lessons_no_show = 0;
    std::optional<double> lesson_fill_pct;
    std::int64_t workouts = 0;
    std::int64_t visits = 0;
    std::optional<double> avg_minutes;
    bool operator==(const MonthRow&) const = default;
};

void to_json(nlohmann::json& j, const MonthRow& r);
void to_json(nlohmann::ordered_json& j, const MonthRow& r);

// A month text YYYY-MM of the argument `name`: exactly 7 characters, split at the first '-' into a
// year 1..9999 (a decimal number, a leading '+' or '-' allowed) and a month 1..12 (a leading '+'
// allowed). Otherwise "crm/invalid-input" "mese non valido in {name}: «{text}»".
Result<std::pair<std::int64_t, unsigned>> parse_month(std::string_view name, std::string_view text);

// x rounded to one decimal, halves away from zero.
double round1(double x);

// crm_report_monthly: one row per month from `from` to `to`. Refusals, before anything is read,
// in this order: `from`, then `to` not a month; "crm/invalid-input" "l'intervallo finisce prima di
// cominciare" when `to` comes before `from`; "crm/range-too-wide" "al massimo 36 mesi".
Result<std::vector<MonthRow>> monthly(const Connection& conn, std::string_view from,
                                      std::string_view to, Date today);

}  // namespace crm::insights::monthly
