#pragma once
// Lessons: the occurrences of agenda series of kind "lesson", identified by (series id, occurrence
// date), the date the series' rule gives them (kept when the lesson is moved). Bookings, the move
// exception and its room, instructor and capacity override are all stored under that pair.
//
// This file holds the batch lookups that label many lessons at once (the agenda of a range): one
// load of the booking counts, one of the move overrides and one of the names, then the pure
// `info` and `color_of` per lesson. Every lookup reads whole tables, archived rows included, so a
// lesson of an archived course, room or instructor keeps its labels.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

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

// (series id, occurrence date) -> counts of every lesson with at least one booking row; one
// statement over crm_bookings.
Result<ByLesson<Counts>> all_counts(const Connection& conn);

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

}  // namespace crm::classes::lessons
