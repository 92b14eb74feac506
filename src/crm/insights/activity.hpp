#pragma once
// The raw activity behind the churn-risk signals (insights/risk.hpp) and the monthly figures
// (insights/monthly.hpp): entries at the desk and the tablets with the length of each stay, lesson
// bookings dated by the lesson's effective day with a missed mark, workouts of the athletes linked
// to members, and the fill of every booked lesson.
//
// Each operation runs one query over its whole table on the caller's connection (no transaction of
// its own, nothing written) and either keeps the full result or (the each_ forms) hands each
// record to the caller as it is read, holding none; callers filter by day. A row
// whose day text is not a valid date is left out; an unreadable time of day only leaves a stay
// without length. A failing statement, or a column of another SQL type than expected (integers for
// ids, counts and capacities, text for days, times, statuses and directions), fails the whole call.
//
// Effective day of a booking: the `date` of the 'move' exception of its series whose original_date
// is the booking's occurrence_date, else (no such exception, or one without date) the occurrence
// date. Bookings and lesson fills count the same bookings: status 'booked' or 'no_show'.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::insights::activity {

using Connection = store::sql::Connection;

// One entry ('in' visit) whose `at` starts with a valid date.
struct VisitDay {
    std::int64_t member_id = 0;
    Date day;
    std::optional<std::int64_t> minutes;  // the stay up to the exit right after it, if measured
    bool operator==(const VisitDay&) const = default;
};

// One booking 'booked' or 'no_show' whose effective day is a valid date.
struct BookingDay {
    std::int64_t member_id = 0;
    Date day;
    bool missed = false;
    bool operator==(const BookingDay&) const = default;
};

// One workout of an athlete linked to a member that is not archived, with a valid start day.
struct Workout {
    std::int64_t member_id = 0;
    Date day;
    bool operator==(const Workout&) const = default;
};

// One lesson occurrence (series and occurrence date) with at least one booking counted.
struct LessonFill {
    Date day;  // the effective day
    std::int64_t booked = 0;
    std::int64_t capacity = 0;  // the moved occurrence's, else the series', else 0; as stored
    bool operator==(const LessonFill&) const = default;
};

// The SQL the bookings and lesson-fill queries share.
inline constexpr std::string_view BOOKING_CLAUSE =
    "FROM crm_bookings b LEFT JOIN agenda_exceptions e ON e.series_id = b.series_id AND "
    "e.original_date = b.occurrence_date AND e.action = 'move' WHERE b.status IN "
    "('booked','no_show')";

// Every entry, by member, then `at`, then visit id. Visits are taken in that order (read as stored
// and sorted in memory, the member index would cost a table look-up per pass); a visit whose
// `at` does not start with a valid date is passed over without touching the pairing. An entry
// waits for the row right after it: an exit of the same member and day, both with a time of day
// and the exit not earlier, gives the stay in minutes rounded to the nearest (half a minute up).
Result<std::vector<VisitDay>> visits(const Connection& conn);
// The same records dated first..last: the stays pair passes of one day, so a range of whole days
// keeps every stay of its days.
Result<std::vector<VisitDay>> visits(const Connection& conn, Date first, Date last);
// The same records in the same order, each handed to `visit` once its stay is known. The passes
// come sorted by SQLite (spilling to temporary files when large); only the entry waiting for the
// pass after it is held.
Result<void> each_visit(const Connection& conn, Date first, Date last,
                        const std::function<void(const VisitDay&)>& visit);

// Every booking 'booked' or 'no_show', in the order the database gives. Missed: a no-show always;
// a booked lesson only when not marked attended, dated before today, and on or after the day
// attendance marking was switched on (known only while marking is on).
Result<std::vector<BookingDay>> bookings(const Connection& conn, Date today);
Result<void> each_booking(const Connection& conn, Date today,
                          const std::function<void(const BookingDay&)>& booking);

// Every workout document of the document store whose non-empty `startedAt` begins with a valid
// date, once for each member not archived whose athlete key is the document's vault.
Result<std::vector<Workout>> workouts(const Connection& conn);
Result<void> each_workout(const Connection& conn,
                          const std::function<void(const Workout&)>& workout);

// One record per booked lesson occurrence, no-shows included, cancelled and waiting bookings not.
Result<std::vector<LessonFill>> lesson_fill(const Connection& conn);

// The time of day of a visit's `at` in seconds, or none. `at` must be longer than the 10
// characters of its date; the 11th character is skipped whatever it is, the rest is split at ':'
// into hours, minutes and an optional last part holding all the rest (seconds), each a decimal
// number with an optional leading '+' or '-'.
std::optional<std::int64_t> time_of_day(std::string_view at);

}  // namespace crm::insights::activity
