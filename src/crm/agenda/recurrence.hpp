#pragma once
// The recurrence engine of the agenda: it expands the rule of a series into calendar dates and
// lays the series' per-date exceptions over them. Pure computation over `Date` values: it reads no
// table, keeps no state and never fails.
//
// Conventions
// -----------
// - Dates are day numbers (crm::Date), proleptic Gregorian. The weekday of day d is
//   ((d + 3) mod 7) taken non-negative, 0 = Monday ... 6 = Sunday; ISO weekday numbers are
//   1 = Monday ... 7 = Sunday.
// - The engine works with years 1 to 9999: a walk that would go past 9999-12-31 (or before year 1)
//   ends there. Period arithmetic (k x interval, month and year indexes, day numbers) is checked
//   for overflow, so rules read from imported data (any interval, count or day count) are safe.
// - The caller guarantees `interval >= 1` and, for weekly rules, a non-empty `by_weekday` of
//   numbers 1..7 (series::rule_of refuses stored rows that break this).
//
// Who calls what
// --------------
// - `is_occurrence` (or `walk(rule, d, d, 1)`): is one date an occurrence of the rule.
// - `first`: the first occurrence of a series.
// - `walk(rule, start, d - 1, NO_LIMIT)`: the occurrences before a date.
// - `walk(rule, today, today + n, NO_LIMIT)`: lesson drafts, course schedules.
// - `occurrences`: the agenda of a range, exceptions applied.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crm/dates.hpp"
#include "crm/stored.hpp"

namespace crm::agenda::recurrence {

// Frequency of a rule; the texts are those stored in agenda_series.freq.
enum class Freq { none, daily, weekly, monthly, yearly };

// "none", "daily", "weekly", "monthly", "yearly".
std::string_view freq_text(Freq f);
// Exactly one of the five texts (case-sensitive, no trimming), else none.
std::optional<Freq> parse_freq(std::string_view text);

// The recurrence rule of one series.
struct Rule {
    Date start_date;                        // first possible occurrence
    Freq freq = Freq::none;                 //
    std::int64_t interval = 1;              // every n-th period, >= 1
    std::vector<std::uint32_t> by_weekday;  // ISO 1..7, weekly rules only, taken in list order
    std::optional<Date> until_date;         // last possible occurrence, inclusive
    std::optional<std::int64_t> count;  // occurrences of the whole series, counted from the start
};

// What an exception does to the occurrence whose rule date is `original_date`.
enum class Action { skip, move, keep };

// One row of agenda_exceptions (the series id is the grouping key, not part of the record).
struct Exception {
    Date original_date;
    Action action = Action::keep;
    std::optional<Date> date;               // new date of a move
    std::optional<std::string> start_time;  // "HH:MM"
    std::optional<std::int64_t> duration_min;
    std::optional<std::string> title;
    std::optional<std::string> notes;
    bool done = false;  // done_at is set
    // Its day, time or duration stored without a meaning (by the series form's fields:
    // "startDate", "startTime", "durationMin"), read as missing: a move to a day that cannot be
    // read is no move.
    stored::Kept kept;
    bool operator==(const Exception&) const = default;
};

// What every occurrence of a series shares.
struct Shape {
    std::optional<std::int64_t> duration_min;
    std::optional<std::string> start_time;
    std::int64_t days = 1;  // calendar days one occurrence covers
};

// One expanded occurrence.
struct Occurrence {
    Date original_date;  // the rule's date: the occurrence's identity within its series
    Date date;           // the day it takes place (differs only when moved)
    std::optional<std::string> start_time;
    std::optional<std::int64_t> duration_min;
    std::optional<std::string> title;  // only from a move
    std::optional<std::string> notes;  // only from a move
    bool done = false;
    stored::Kept kept;  // its exception's values stored without a meaning
    bool operator==(const Occurrence&) const = default;
};

// `max` of a walk without limit.
inline constexpr std::size_t NO_LIMIT = std::numeric_limits<std::size_t>::max();

// 9999-12-31, the last day the engine knows.
inline constexpr Date LAST_DAY = Date::from_days(Date::MAX_DAY);

// The occurrence dates of the rule within [from, to], ascending, at most `max` of them (0 gives
// none). The window ends at `to` or at the rule's until date when earlier. Without a count the
// walk jumps straight to the period that holds `from`, so its cost follows the window and not the
// age of the series; with a count it starts at the first period, because the occurrences before
// `from` use up the count too. Exceptions play no part.
std::vector<Date> walk(const Rule& rule, Date from, Date to, std::size_t max);

// The occurrences of one series that touch [from, to] once its exceptions are applied:
// - rule dates are walked from from - days + 1 (an occurrence of several days that began before
//   `from` and still covers it is included);
// - the first exception with a walked date as original date decides: skip and move drop the date,
//   keep (or none) gives the occurrence with the shape's time and duration and the keep's done
//   mark;
// - every move with a date, in list order, whose days [date, date + days - 1] touch the window
//   adds an occurrence at that date (time and duration from the move where set, else the shape's;
//   its title, notes and done mark), whether or not its original date is still a rule date;
// - sorted stably by date, then start time (none first, then as text), then original date.
std::vector<Occurrence> occurrences(const Rule& rule, const Shape& shape,
                                    std::span<const Exception> exceptions, Date from, Date to);

// True when `date` is an occurrence of the rule (a walk of that one day with max 1 yields it).
bool is_occurrence(const Rule& rule, Date date);

// The first occurrence of the rule (walk from its start to 9999-12-31, max 1), or none.
std::optional<Date> first(const Rule& rule);

// "MO" 1, "TU" 2, "WE" 3, "TH" 4, "FR" 5, "SA" 6, "SU" 7; anything else (other case or length,
// blanks) has no number.
std::optional<std::uint32_t> weekday_number(std::string_view code);

// The code of an ISO weekday number 1..7 ("MO".."SU"); empty for any other number.
std::string_view weekday_code(std::uint32_t number);

// Weekday of a date, 0 = Monday ... 6 = Sunday.
int weekday(Date d);

// The first exception of the list whose original date is `date`, whatever its action, or null.
const Exception* exception_on(std::span<const Exception> exceptions, Date date);

}  // namespace crm::agenda::recurrence
