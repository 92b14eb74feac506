#pragma once
// Lessons: the occurrences of agenda series of kind "lesson", identified by (series id, occurrence
// date), the date the series' rule gives them (kept when the lesson is moved). Bookings, the move
// exception and its room, instructor and capacity override are all stored under that pair.
//
// Two ways in:
// - one lesson at a time: `find` resolves (series id, occurrence date) into its effective date,
//   time, title, notes, colour, course name, past flag and lesson block, in a handful of small
//   queries (series, exceptions, names, override, counts); `counts_of` and `override_of` are its
//   single-lesson reads. Bookings (classes/bookings.hpp), the impact of series changes and the
//   attendance marking resolve lessons this way.
// - many lessons at once (the agenda of a range): one load of the booking counts of the range's
//   lessons (`counts_between`), one of the move overrides (`all_overrides`) and one of the names
//   (`names`), then the pure `info` and `color_of` per lesson, which build the same lesson block
//   and colour as `find`.
// Every lookup reads whole tables, archived rows included, so a lesson of an archived course,
// room or instructor keeps its labels. Nothing here writes.
//
// Refusals of `find` (the only ones a caller has to tell apart):
//   "crm/series-not-found"     "serie inesistente"              no such series
//   "crm/invalid-input"        "l'evento non e' una lezione"    the series is of another kind
//   "crm/occurrence-not-found" "nessuna lezione il {date}"      not a date of the rule, or skipped
// plus "db/corrupt" for a stored rule that cannot be read and the store's codes.
//
// `LessonDetail` and `lesson_get` (a lesson with its bookings, sub-command crm_lesson_get) are
// declared in classes/bookings.hpp, since they carry bookings.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/agenda/series.hpp"
#include "crm/classes/catalog.hpp"
#include "crm/error.hpp"
#include "store/sqlite.hpp"

namespace crm::classes::lessons {

using Connection = store::sql::Connection;
using agenda::series::Series;

// A lesson's identity: series id and occurrence date (the rule's date, YYYY-MM-DD as stored).
struct LessonKey {
    std::int64_t series_id = 0;
    std::string date;
    bool operator==(const LessonKey&) const = default;
};

struct LessonKeyHash {
    std::size_t operator()(const LessonKey& k) const noexcept {
        const std::size_t h = std::hash<std::int64_t>{}(k.series_id);
        return h ^ (std::hash<std::string>{}(k.date) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

template <class T>
using ByLesson = std::unordered_map<LessonKey, T, LessonKeyHash>;

// Booking counts of one lesson. A no-show still holds its seat; cancelled bookings count nowhere.
struct Counts {
    std::int64_t booked = 0;     // 'booked' or 'no_show'
    std::int64_t waiting = 0;    // 'waiting'
    std::int64_t to_notify = 0;  // 'booked', promoted from the waiting list, not yet told
    bool operator==(const Counts&) const = default;
};

// What a lesson's move exception stores besides its date and time; none leaves the series' value.
struct Override {
    std::optional<std::int64_t> room_id;
    std::optional<std::int64_t> instructor_id;
    std::optional<std::int64_t> capacity;
    bool operator==(const Override&) const = default;
};

struct CourseName {
    std::string name;
    std::optional<std::string> color;
    bool operator==(const CourseName&) const = default;
};

// Names of every room, instructor and course (archived ones included).
struct Names {
    catalog::Names rooms;
    catalog::Names instructors;
    std::unordered_map<std::int64_t, CourseName> courses;
};

// The lesson block of an agenda item or a lesson detail. JSON keys in this order, absent values
// null: courseId, roomId, roomName, instructorId, instructorName, capacity, booked, waiting,
// toNotify.
struct LessonInfo {
    std::int64_t course_id = 0;  // 0 without a course
    std::optional<std::int64_t> room_id;
    std::optional<std::string> room_name;
    std::optional<std::int64_t> instructor_id;
    std::optional<std::string> instructor_name;
    std::int64_t capacity = 0;  // 0 without one
    std::int64_t booked = 0;
    std::int64_t waiting = 0;
    std::int64_t to_notify = 0;
    bool operator==(const LessonInfo&) const = default;
};

// Both add the nine keys to `j` (null or an object), after any keys it already holds, so the
// block can be flattened into a larger record.
void to_json(nlohmann::json& j, const LessonInfo& info);
void to_json(nlohmann::ordered_json& j, const LessonInfo& info);

// (series id, occurrence date) -> counts of every lesson of the given series on a date from
// `first` to `last` (YYYY-MM-DD, both included) with at least one booking row; one statement over
// crm_bookings, served by its (series_id, occurrence_date) index, run even for no series.
Result<ByLesson<Counts>> counts_between(const Connection& conn,
                                        const std::set<std::int64_t>& series, std::string first,
                                        std::string last);

// (series id, original date) -> override of every 'move' row of agenda_exceptions; one statement.
Result<ByLesson<Override>> all_overrides(const Connection& conn);

// Courses (id, name, colour), then rooms, then instructors: three statements; the first failure
// fails the whole load.
Result<Names> names(const Connection& conn);

// The lesson block of a series' lesson: room and instructor from the override where it sets them
// (each on its own), else the series'; names looked up only for a present id (an id not among the
// names gives none); capacity from the override, else the series, else 0; course id or 0; the
// counts copied (0 without). Pure.
LessonInfo info(const Series& series, const Override* override_, const Counts* counts,
                const Names& names);

// The series' own colour; else the colour of its course when the course is among the names (it
// may have none); else none. Pure.
std::optional<std::string> color_of(const Series& series, const Names& names);

// ---------------------------------------------------------------------------------------------
// One lesson

// A resolved lesson. JSON keys in this order: seriesId, occurrenceDate, date, startTime,
// durationMin, title, notes, color (null without one), courseName, past, then the nine keys of
// LessonInfo.
struct Lesson {
    std::int64_t series_id = 0;
    std::string occurrence_date;    // the identity: the rule's date, YYYY-MM-DD
    std::string date;               // where it takes place: a move's date, else occurrence_date
    std::string start_time;         // the move's, else the series', else ""
    std::int64_t duration_min = 0;  // the move's, else the series', else 0
    std::string title;              // the exception row's when set (any action), else the series'
    std::string notes;              // likewise
    std::optional<std::string> color;  // color_of
    std::string course_name;           // "" without a course or for a course not found
    bool past = false;                 // date before the reference day (today is not past)
    LessonInfo info;
    bool operator==(const Lesson&) const = default;
};

void to_json(nlohmann::json& j, const Lesson& lesson);
void to_json(nlohmann::ordered_json& j, const Lesson& lesson);

// Loads that many `find`s of one call may share, each read at the first `find` that needs it: the
// names and, per series, its row (or its "crm/series-not-found"), its rule, its exceptions and
// the overrides of its move rows (read in one statement; a row whose columns cannot be read
// keeps its failure for the lesson it belongs to). A `find` through the cache answers what it
// answers without one, in fewer statements, its texts read as `texts` says: a cache serves lists
// and checks, so by default as a list carries them (a series' notes "", titles and an
// occurrence's notes as their list copies), where `find` alone reads them whole (the lesson's
// page). Keep one only for the length of one call,
// while nothing it keeps is written (series, exceptions, courses, rooms, instructors; booking
// counts are never kept, so bookings may change): it is never refreshed. Database failures are
// never kept.
// A caller that never reads a lesson's booking counts sets `counts` to false: `find` then leaves
// booked, waiting and toNotify at 0 without reading them.
struct FindCache {
    struct SeriesData {
        std::optional<Result<Series>> series;
        std::optional<Result<agenda::recurrence::Rule>> rule;
        std::optional<std::vector<agenda::recurrence::Exception>> exceptions;
        // original date text -> the override of its move row, or the failure reading it
        std::optional<std::unordered_map<std::string, Result<Override>>> overrides;
    };
    std::optional<Names> names;
    std::unordered_map<std::int64_t, SeriesData> series;
    bool counts = true;
    Texts texts = Texts::listed;
};

// The lesson of series `series_id` whose rule date is `occurrence_date`, seen on `today`. Steps:
// the series (refusals above), its kind, the rule date, the exception of that date (skip: not
// found; move: date, time, duration; any row: title and notes where set), names, colour, course
// name, past, override, counts, lesson block.
Result<Lesson> find(const Connection& conn, std::int64_t series_id, Date occurrence_date,
                    Date today, FindCache* cache = nullptr);

// Counts of one lesson (all 0 without any booking row).
Result<Counts> counts_of(const Connection& conn, std::int64_t series_id,
                         std::string_view occurrence_date);

// The override of the lesson's 'move' row, none without one.
Result<std::optional<Override>> override_of(const Connection& conn, std::int64_t series_id,
                                            std::string_view occurrence_date);

// True for the refusals of `find` that say the series has no lesson there any more
// ("crm/series-not-found", "crm/occurrence-not-found").
bool lesson_gone(const CrmError& e);
// `lesson_gone`, or "crm/invalid-input" (the series is no longer a lesson series).
bool no_lesson(const CrmError& e);

// ---------------------------------------------------------------------------------------------
// Clashes of a proposed lesson series

// One lesson the proposal would clash with. JSON in this order: date (its effective date),
// startTime, title, kind ("room" or "instructor").
struct Conflict {
    std::string date;
    std::string start_time;
    std::string title;
    std::string kind;
    bool operator==(const Conflict&) const = default;
};

void to_json(nlohmann::json& j, const Conflict& c);
void to_json(nlohmann::ordered_json& j, const Conflict& c);

// How many days after today `conflicts` looks, and the most clashes it answers.
inline constexpr std::int64_t CONFLICT_DAYS = 90;
inline constexpr std::size_t CONFLICT_LIMIT = 20;

// The lessons of the agenda from today to today + 90 that a proposed lesson series would overlap
// in the same room (wins) or with the same instructor, in agenda order, at most 20, one per
// lesson. A proposal of another kind: [] before anything else. With `exclude`: that series is
// loaded ("crm/series-not-found") and the proposal validated as its edit, else as a new series
// (validation errors unchanged); a proposal without start time or duration: []. The excluded
// series' own lessons are never compared; times overlap on half-open spans (10:00+60 and 11:00
// do not clash). Sub-command crm_lesson_conflicts.
Result<std::vector<Conflict>> conflicts(const Connection& conn,
                                        const agenda::series::SeriesInput& proposal,
                                        std::optional<std::int64_t> exclude, Date today);

// ---------------------------------------------------------------------------------------------
// Attendance

// Points the attendance marking's lesson lookup (crm::attendance::set_lesson_lookup) at `find`,
// every refusal answering none, unless a lookup is already installed. Only the first call does
// anything; the crm dispatcher calls it on every run, so any program that goes through the
// dispatcher has the lookup before its first recompute. Thread-safe.
void install_lesson_lookup();

}  // namespace crm::classes::lessons
