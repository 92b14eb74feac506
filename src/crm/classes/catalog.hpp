#pragma once
// The gym's catalogue: rooms (crm_rooms), instructors (crm_instructors) and courses (crm_courses).
//
// Every operation takes the open connection first and returns a value or a CrmError; writes run
// inside the dispatcher's transaction (a refused write changes nothing: validation comes before
// every statement, and the transaction undoes a delete that fails half-way).
//
// Rules shared by the three tables
// --------------------------------
// - Names, phones and descriptions are stored trimmed of Unicode white space; a name is never
//   empty ("crm/invalid-input" "il nome e' obbligatorio").
// - Colours go through `color_of`: blank clears, "#rrggbb" is kept with its letter case, anything
//   else is "colore non valido: {trimmed}".
// - Archiving: an update with `archived` true on an active entry stores `now` in archived_at; on an
//   archived one it keeps the stored instant; false clears it (a later archiving records a new
//   instant). An update replaces every field with the input's (a colour left out clears the
//   colour, a room capacity left out removes the limit).
// - An archived entry is left out of the lists unless asked for, refused by the `usable_*`
//   lookups (a new choice), and still found by the `*_get` lookups and the name maps (a record
//   that already names it keeps working and can be saved again with it).
// - Lists are ordered by `name COLLATE NOCASE, id` (ASCII letters folded only).
// - Deletes are permanent and detach references first: a room or instructor is cleared from the
//   courses' defaults, the series and the exceptions (bookings untouched); a course takes its
//   series (whatever their kind), their exceptions and all their bookings with it.
//
// Inputs are read by the dispatcher's record reader (object by key, or array in field order with
// trailing defaults left out). A parsed JSON object holds each key once, so a key repeated in the
// sent text has already been resolved by the JSON parser before the reader sees the arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "crm/dates.hpp"
#include "crm/error.hpp"
#include "crm/json_read.hpp"
#include "crm/stored.hpp"
#include "store/sqlite.hpp"

namespace crm::classes::catalog {

using Connection = store::sql::Connection;

// Id to name of every row of a table, archived rows included.
using Names = std::unordered_map<std::int64_t, std::string>;

// ---------------------------------------------------------------------------------------------
// Records (JSON keys in this order; absent values null)

// {"id", "name", "capacity", "color", "archivedAt", "createdAt"}
struct Room {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> capacity;  // 1..999; none = no limit
    std::optional<std::string> color;
    std::optional<std::string> archived_at;
    std::string created_at;
    stored::Kept kept;  // a capacity read as none for want of a meaning ("kept" in the JSON)
    bool operator==(const Room&) const = default;
};

// {"id", "name", "phone", "color", "archivedAt", "createdAt"}
struct Instructor {
    std::int64_t id = 0;
    std::string name;
    std::string phone;  // empty when none
    std::optional<std::string> color;
    std::optional<std::string> archived_at;
    std::string created_at;
    bool operator==(const Instructor&) const = default;
};

// {"id", "name", "description", "color", "defaultCapacity", "defaultDurationMin",
//  "defaultRoomId", "defaultInstructorId", "archivedAt", "createdAt"}
struct Course {
    std::int64_t id = 0;
    std::string name;
    std::string description;
    std::optional<std::string> color;
    // 1..999 and 5..1440; none for a stored value with no meaning (crm/stored.hpp).
    std::optional<std::int64_t> default_capacity;
    std::optional<std::int64_t> default_duration_min;
    std::optional<std::int64_t> default_room_id;
    std::optional<std::int64_t> default_instructor_id;
    std::optional<std::string> archived_at;
    std::string created_at;
    stored::Kept kept;  // numbers read as none for want of a meaning ("kept" in the JSON)
    bool operator==(const Course&) const = default;
};

// One lesson series of a course in the course list; every value but the two names is the
// series' own. {"seriesId", "freq", "byWeekday", "startDate", "untilDate", "startTime",
// "durationMin", "roomId", "roomName", "instructorId", "instructorName", "capacity"}
struct Schedule {
    std::int64_t series_id = 0;
    std::string freq;
    std::vector<std::string> by_weekday;
    std::string start_date;
    std::optional<std::string> until_date;
    std::optional<std::string> start_time;
    std::optional<std::int64_t> duration_min;
    std::optional<std::int64_t> room_id;
    std::optional<std::string> room_name;
    std::optional<std::int64_t> instructor_id;
    std::optional<std::string> instructor_name;
    std::optional<std::int64_t> capacity;
    bool operator==(const Schedule&) const = default;
};

// The ten keys of Course, then "schedules".
struct CourseView {
    Course course;
    std::vector<Schedule> schedules;
};

void to_json(nlohmann::json& j, const Room& r);
void to_json(nlohmann::ordered_json& j, const Room& r);
void to_json(nlohmann::json& j, const Instructor& i);
void to_json(nlohmann::ordered_json& j, const Instructor& i);
void to_json(nlohmann::json& j, const Course& c);
void to_json(nlohmann::ordered_json& j, const Course& c);
void to_json(nlohmann::json& j, const Schedule& s);
void to_json(nlohmann::ordered_json& j, const Schedule& s);
void to_json(nlohmann::json& j, const CourseView& v);
void to_json(nlohmann::ordered_json& j, const CourseView& v);

// ---------------------------------------------------------------------------------------------
// Inputs (the `input` argument of create and update)

// name (required), capacity (integer or null), color (string or null), archived (default false).
struct RoomInput {
    std::string name;
    std::optional<std::int64_t> capacity;
    std::optional<std::string> color;
    bool archived = false;
    static constexpr std::string_view json_name = "RoomInput";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{
            required("name", &RoomInput::name), optional("capacity", &RoomInput::capacity),
            optional("color", &RoomInput::color), defaulted("archived", &RoomInput::archived)};
    }
};

// name (required), phone (string, default "", null refused), color, archived.
struct InstructorInput {
    std::string name;
    std::string phone;
    std::optional<std::string> color;
    bool archived = false;
    static constexpr std::string_view json_name = "InstructorInput";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("name", &InstructorInput::name),
                          defaulted("phone", &InstructorInput::phone),
                          optional("color", &InstructorInput::color),
                          defaulted("archived", &InstructorInput::archived)};
    }
};

// name (required), description (string, default "", null refused), color, defaultCapacity and
// defaultDurationMin (required integers), defaultRoomId and defaultInstructorId (integer or null),
// archived.
struct CourseInput {
    std::string name;
    std::string description;
    std::optional<std::string> color;
    std::int64_t default_capacity = 0;
    std::int64_t default_duration_min = 0;
    std::optional<std::int64_t> default_room_id;
    std::optional<std::int64_t> default_instructor_id;
    bool archived = false;
    static constexpr std::string_view json_name = "CourseInput";
    static constexpr auto json_fields() {
        using namespace json_read;
        return std::tuple{required("name", &CourseInput::name),
                          defaulted("description", &CourseInput::description),
                          optional("color", &CourseInput::color),
                          required("defaultCapacity", &CourseInput::default_capacity),
                          required("defaultDurationMin", &CourseInput::default_duration_min),
                          optional("defaultRoomId", &CourseInput::default_room_id),
                          optional("defaultInstructorId", &CourseInput::default_instructor_id),
                          defaulted("archived", &CourseInput::archived)};
    }
};

// ---------------------------------------------------------------------------------------------
// Colours

// none -> none; blank -> none (cleared); trimmed "#rrggbb" -> that text, case kept; anything else
// -> "crm/invalid-input" "colore non valido: {trimmed}".
Result<std::optional<std::string>> color_of(const std::optional<std::string>& color);

// ---------------------------------------------------------------------------------------------
// Rooms

struct CheckedRoom {
    std::string name;  // trimmed
    std::optional<std::int64_t> capacity;
    std::optional<std::string> color;
};
// In order: capacity outside 1..999 "capienza fuori dai limiti (1-999)"; blank name; colour.
// `keep` holding "capacity": a capacity the form showed as stored without a meaning and the person
// left, not judged.
Result<CheckedRoom> check_room(const RoomInput& input, std::span<const std::string> keep = {});

// Active rooms, or all of them.
Result<std::vector<Room>> room_list(const Connection& conn, bool include_archived);
// "crm/room-not-found" "sala inesistente" when absent; archived rooms are found.
Result<Room> room_get(const Connection& conn, std::int64_t id);
// The room for a new choice: not found as room_get, "crm/room-archived" "la sala e' archiviata".
Result<Room> usable_room(const Connection& conn, std::int64_t id);
Result<Room> room_create(const Connection& conn, const RoomInput& input, std::string_view now);
// The id is looked up before the input is checked.
// `keep` ("capacity"): left as stored.
Result<Room> room_update(const Connection& conn, std::int64_t id, const RoomInput& input,
                         std::string_view now, std::span<const std::string> keep = {});
// Clears the room from courses' defaults, series and exceptions, then deletes it.
Result<void> room_delete(const Connection& conn, std::int64_t id);
// id -> name of every room, cut as a list carries it (TEXT_MAX characters).
Result<Names> room_names(const Connection& conn);

// ---------------------------------------------------------------------------------------------
// Instructors (the same rules; "crm/instructor-not-found" "istruttore inesistente",
// "crm/instructor-archived" "l'istruttore e' archiviato"; the phone is trimmed, may be empty)

Result<std::vector<Instructor>> instructor_list(const Connection& conn, bool include_archived);
Result<Instructor> instructor_get(const Connection& conn, std::int64_t id);
Result<Instructor> usable_instructor(const Connection& conn, std::int64_t id);
Result<Instructor> instructor_create(const Connection& conn, const InstructorInput& input,
                                     std::string_view now);
Result<Instructor> instructor_update(const Connection& conn, std::int64_t id,
                                     const InstructorInput& input, std::string_view now);
Result<void> instructor_delete(const Connection& conn, std::int64_t id);
// id -> name of every instructor, cut as a list carries it (TEXT_MAX characters).
Result<Names> instructor_names(const Connection& conn);

// ---------------------------------------------------------------------------------------------
// Courses ("crm/course-not-found" "corso inesistente", "crm/course-archived" "il corso e'
// archiviato")

struct CheckedCourse {
    std::string name;  // trimmed
    std::optional<std::string> color;
};
// In order: blank name; colour; defaultCapacity outside 1..999 "posti fuori dai limiti (1-999)";
// defaultDurationMin outside 5..1440 "durata fuori dai limiti (5-1440 minuti)"; default room, then
// default instructor: `*_get` when equal to the stored course's, else `usable_*`.
// `keep` ("defaultCapacity", "defaultDurationMin"): values the form showed as stored without a
// meaning and the person left, not judged.
Result<CheckedCourse> check_course(const Connection& conn, const CourseInput& input,
                                   const Course* stored = nullptr,
                                   std::span<const std::string> keep = {});

Result<Course> course_get(const Connection& conn, std::int64_t id);
Result<Course> usable_course(const Connection& conn, std::int64_t id);
Result<Course> course_create(const Connection& conn, const CourseInput& input,
                             std::string_view now);
// The id is looked up first; the course's lesson series are not touched.
Result<Course> course_update(const Connection& conn, std::int64_t id, const CourseInput& input,
                             std::string_view now, std::span<const std::string> keep = {});
// Deletes, for each series naming the course (any kind): its bookings, its exceptions and its
// row; then the course. Nobody is promoted or told.
Result<void> course_delete(const Connection& conn, std::int64_t id);

// The courses (active, or all) with their schedules: every lesson series naming the course that
// has at least one rule date from today to today + 366 (exceptions not consulted), sorted by start
// time (none first) then series id. A kept series whose stored rule cannot be read fails the whole
// list ("db/corrupt").
Result<std::vector<CourseView>> course_list(const Connection& conn, bool include_archived,
                                            Date today);

}  // namespace crm::classes::catalog
