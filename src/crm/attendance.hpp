#pragma once
// Lesson attendance from the entrances: a booking is attended when its member has an entry (a
// visit with direction 'in') on the lesson's day inside the lesson's window, from 30 minutes
// before the start to the end, both ends included. The mark is `crm_bookings.attended_at`: the
// `at` text of the first such entry (in the order of `at`, then visit id), or NULL.
//
// Marking follows the setting `checkin_attendance_enabled` (crm::settings): while it is off no
// mark is set or cleared. Marks are recomputed inside the transaction of whatever changes their
// inputs; this module has no sub-command, starts no thread and takes no lock of its own (the
// lesson lookup below aside):
//   - a visit registered or deleted (crm::visits): `ricalcola` (member, the visit's day);
//   - a booking made, cancelled, promoted or switched to / from no-show: `ricalcola_prenotazione`;
//   - a lesson series updated: `coppie_delle_serie` before and after, then `ricalcola_tutte` on
//     the union (it ignores the setting; `ricalcola_tutte` reads it);
//   - marking switched on in the settings: `ricalcola_oggi` (today).
// Every booking query works with the booking's effective date: the `date` of the series' 'move'
// exception of its occurrence, else its `occurrence_date`.
//
// Lesson lookup (process-wide hook)
// ---------------------------------
// The window needs the effective start time ("HH:MM") and duration of a lesson, which the
// lessons module resolves. They reach this module through one lookup, (connection, series id,
// occurrence date) -> LessonTime or none, set once at start-up with `set_lesson_lookup` (the
// lessons module points it at its lesson resolution, turning every refusal into none). The
// hook is process-wide; setting and reading it are thread-safe (a mutex guards the swap, each
// recompute keeps the lookup it found for its whole run).
//   - Lookup set: a lesson it answers none for has no window, and a mark its bookings carry is
//     cleared at the next recompute of their day.
//   - Lookup not set: `ricalcola` (and so every recompute) leaves every mark as it is.
// A failure of the lookup itself is never passed on: the lesson simply has no window.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::attendance {

using store::sql::Connection;

// Entries up to this many seconds before a lesson's start count for it.
inline constexpr std::int64_t EARLY_SECONDS = 1800;

// What the window needs of one lesson: its effective start time (the lesson's text, "HH:MM"
// when usable, possibly empty) and duration in minutes (none: the window ends at the start).
struct LessonTime {
    std::string start_time;
    std::optional<std::int64_t> duration_min;
    bool operator==(const LessonTime&) const = default;
};

// (connection, series id, occurrence date as the rule gives it) -> the lesson's time, or none
// when there is no such lesson (missing series, not a lesson, not an occurrence, skipped).
using LessonLookup =
    std::function<std::optional<LessonTime>(const Connection&, std::int64_t, Date)>;

// Installs the lookup (an empty function unsets it) and returns the previous one.
LessonLookup set_lesson_lookup(LessonLookup lookup);
// Whether a lookup is installed.
bool lesson_lookup_set();

// A lesson's attendance window in seconds from midnight of its day, both ends included; the
// start is negative for a lesson before 00:30, the end may pass 86400.
struct Window {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const Window&) const = default;
};

// (member id, day YYYY-MM-DD), ordered by member id, then day; no duplicates.
using Pair = std::pair<std::int64_t, std::string>;
using Coppie = std::set<Pair>;

// Recomputes the marks of the member's bookings whose effective date is `day` (every status: only
// 'booked' ones can carry a mark). Reads the settings first: marking off, or no lesson lookup
// installed, changes nothing. A mark is written only when it changes.
Result<void> ricalcola(const Connection& conn, std::int64_t member_id, std::string_view day);

// `ricalcola` for the member and effective date of the booking, whatever its status; a booking
// id that names no booking does nothing.
Result<void> ricalcola_prenotazione(const Connection& conn, std::int64_t booking_id);

// `ricalcola` (member, today) for every member with a visit today, in either direction.
Result<void> ricalcola_oggi(const Connection& conn, Date today);

// The (member, effective date) pairs of the given series' bookings that can carry a mark: not
// cancelled, and on or before today or already marked. One statement, run once per series id.
// Does not consult the setting.
Result<Coppie> coppie_delle_serie(const Connection& conn, std::span<const std::int64_t> series_ids,
                                  Date today);

// `ricalcola` for every pair in order, stopping at the first failure. An empty set reads
// nothing; marking off changes nothing.
Result<void> ricalcola_tutte(const Connection& conn, const Coppie& pairs);

// The window of the lesson (series, occurrence date text), or none: an unparsable date, no
// lookup, a lookup that answers none, a start time not strictly HH:MM (00-23, 00-59).
std::optional<Window> window(const Connection& conn, std::int64_t series_id,
                             std::string_view occurrence_date);

// The second of the day of an entry's `at` as attendance reads it: hours, minutes and seconds
// from characters 12-13, 15-16 and 18-19 (seconds 0 when the text is shorter than 19
// characters); none for a text shorter than 16 characters or a field that is not a number.
std::optional<std::int64_t> entry_second(std::string_view at);

}  // namespace crm::attendance
