/*
 * Reads and writes the rooms, instructors and courses of the catalogue in SQLite and turns them
 * into JSON. A create checks its input, inserts the row and reads it back; an update looks the row
 * up before the check, because the stored values influence both the check and the archive mark.
 * Lists and single lookups of a kind share one row reader, which works by column position. A
 * delete first deals with the rows that refer to the entry and removes the entry last. The course
 * list combines courses, room and instructor names and agenda series in memory. No state is held
 * between calls except in the database.
 */
#include "crm/classes/catalog.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "crm/agenda/recurrence.hpp"
#include "crm/agenda/series.hpp"
#include "crm/answer.hpp"
#include "crm/query.hpp"
#include "crm/stored.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace crm::classes::catalog {

namespace {

namespace db = crm::query;
using db::Value;
using store::sql::Statement;

// Returns a bare std::unexpected rather than a Result, so the same helper can be returned from
// functions whose Results carry different value types.
std::unexpected<CrmError> invalid(std::string message) {
    return std::unexpected(CrmError::invalid_input(std::move(message)));
}
using db::fail;
// The trim result is copied into a string of its own, so the caller does not depend on the
// lifetime of the text passed in.
std::string trimmed(std::string_view s) {
    return std::string(util::unicode::trim(s));
}

// The order is a contract with the row readers below, which fetch by index: name is 1, capacity is
// 2, created_at is 5 for a room. A column added or moved here must be moved in the listed variant
// and in the reader too, or values land in the wrong fields.
constexpr std::string_view ROOM_COLUMNS = "id, name, capacity, color, archived_at, created_at";
constexpr std::string_view INSTRUCTOR_COLUMNS = "id, name, phone, color, archived_at, created_at";
constexpr std::string_view COURSE_COLUMNS =
    "id, name, description, color, default_capacity, default_duration_min, default_room_id, "
    "default_instructor_id, archived_at, created_at";
// The same columns as the lists read them, whatever the stored texts: the names, phones and
// colours as their list copies (TEXT_MAX characters), a description as its copy of NOTES_MAX
// characters, what its form holds (the form opens a course from the list), the instants cut alike.
// Nothing after the copies is read (crm/schema.hpp).
constexpr std::string_view LISTED_ROOM_COLUMNS =
    "id, list_name, capacity, list_color, substr(archived_at, 1, 200), substr(created_at, 1, 200)";
constexpr std::string_view LISTED_INSTRUCTOR_COLUMNS =
    "id, list_name, list_phone, list_color, substr(archived_at, 1, 200), "
    "substr(created_at, 1, 200)";
constexpr std::string_view LISTED_COURSE_COLUMNS =
    "id, list_name, list_description, list_color, default_capacity, default_duration_min, "
    "default_room_id, default_instructor_id, substr(archived_at, 1, 200), "
    "substr(created_at, 1, 200)";
// The limits are written as plain numbers inside the SQL text above, where the constants cannot
// reach. This stops the build when either constant changes, so that the numbers in the queries are
// revisited.
static_assert(TEXT_MAX == 200 && NOTES_MAX == 10'000);

// Rows as the judge of each kind reads them (crm/stored.hpp): a capacity or duration with no
// meaning reads as none, an archiving or creation instant with none as one no one can read.
Result<Room> room_from(const Statement& st) {
    db::Row r(st);
    // Capacity is taken as a raw value instead of through the row reader, so that stored::number
    // can decide whether it means anything. The creation instant is not optional in Room, hence
    // the dereference: it relies on stamp_text giving back a value whenever it is handed a text.
    Room out{r.integer(0),
             r.text(1),
             stored::number(stored::of("crm_rooms", "capacity"), st.get_value(2)),
             r.opt_text(3),
             stored::stamp_text(r.opt_text(4)),
             *stored::stamp_text(r.text(5)),
             {}};
    // The name recorded is the JSON key, the same word check_room and room_update look for in
    // their keep list. A form can therefore send back what it received here to leave the column
    // alone.
    stored::keep_if(out.kept, "capacity", stored::of("crm_rooms", "capacity"), st.get_value(2));
    // The row reader remembers a failed read instead of stopping at it, so one question after the
    // last column covers the reads made through it. Returning before this check could hand out a
    // half-read room.
    if (r.error()) return std::unexpected(*r.error());
    return out;
}

Result<Instructor> instructor_from(const Statement& st) {
    db::Row r(st);
    Instructor out{r.integer(0),
                   r.text(1),
                   r.text(2),
                   r.opt_text(3),
                   stored::stamp_text(r.opt_text(4)),
                   *stored::stamp_text(r.text(5))};
    if (r.error()) return std::unexpected(*r.error());
    return out;
}

Result<Course> course_from(const Statement& st) {
    db::Row r(st);
    Course out{r.integer(0),
               r.text(1),
               r.text(2),
               r.opt_text(3),
               stored::number(stored::of("crm_courses", "default_capacity"), st.get_value(4)),
               stored::number(stored::of("crm_courses", "default_duration_min"), st.get_value(5)),
               r.opt_integer(6),
               r.opt_integer(7),
               stored::stamp_text(r.opt_text(8)),
               *stored::stamp_text(r.text(9)),
               {}};
    // Both numbers are recorded separately, so a course may have one kept and the other normal.
    // The keys are in JSON spelling, while the column names passed to stored::of are in database
    // spelling; they must not be swapped.
    stored::keep_if(out.kept, "defaultCapacity", stored::of("crm_courses", "default_capacity"),
                    st.get_value(4));
    stored::keep_if(out.kept, "defaultDurationMin",
                    stored::of("crm_courses", "default_duration_min"), st.get_value(5));
    if (r.error()) return std::unexpected(*r.error());
    return out;
}

// Every row of a query, read by `from`.
template <class T, class From>
Result<std::vector<T>> rows(const Connection& conn, const std::string& sql,
                            std::initializer_list<Value> params, From from) {
    // The statement lives in this function for the whole walk, and the reader gets it positioned
    // on the current row. Readers must copy out what they need, since the statement is gone once
    // the rows are returned.
    auto st = db::prepare(conn, sql, params);
    if (!st) return fail(st);
    return db::collect(*st, [&](const Statement& row) { return from(row); });
}

// The one row of a table with this id, or the table's not-found error.
template <class T, class From>
Result<T> by_id(const Connection& conn, std::string_view columns, std::string_view table,
                std::int64_t id, From from, const char* code, const char* message) {
    // Columns and table are pasted into the SQL because SQLite cannot bind identifiers; callers
    // must pass fixed names, as the ones here do. Only the id travels as a bound value.
    auto st = db::prepare(conn, fmt::format("SELECT {} FROM {} WHERE id = ?1", columns, table),
                          {Value(id)});
    if (!st) return fail(st);
    auto has = db::step(*st);
    if (!has) return fail(has);
    // Three outcomes are told apart: a failed step is passed on as it is, a step without a row
    // becomes the caller's not-found error, and a row goes to the reader.
    if (!*has) return std::unexpected(CrmError(code, message));
    return from(*st);
}

Result<Names> names_of(const Connection& conn, std::string_view sql) {
    auto st = db::prepare(conn, sql);
    if (!st) return fail(st);
    Names out;
    auto walked = db::each_row(*st, [&](db::Row& r) {
        // Id and name are read in separate statements so the text can be moved into the map. With
        // emplace the first entry for an id would win, but a row id occurs once.
        auto id = r.integer(0);
        auto name = r.text(1);
        out.emplace(id, std::move(name));
    });
    if (!walked) return fail(walked);
    return out;
}

// archived_at after an update: kept while it stays archived, now when newly archived, none when
// restored.
std::optional<std::string> archive_mark(bool archived, const std::optional<std::string>& stored,
                                        std::string_view now) {
    // The order of the tests matters. With a stored instant A and now B: archived false gives
    // none, archived true gives A, and archived true with nothing stored gives B. Testing the
    // stored instant first would make restoring impossible.
    if (!archived) return std::nullopt;
    if (stored) return stored;
    return std::string(now);
}

// A new row has no earlier instant to preserve, so an entry created as archived gets the same
// instant for archived_at as for created_at.
std::optional<std::string> created_mark(bool archived, std::string_view now) {
    if (!archived) return std::nullopt;
    return std::string(now);
}

Result<std::string> checked_name(const std::string& name) {
    std::string out = trimmed(name);
    // Emptiness and length are judged on the trimmed text, which is also what gets stored. A name
    // of three blanks is refused as missing, and blanks around a name do not count towards the
    // limit.
    if (out.empty()) return invalid("il nome e' obbligatorio");
    if (auto r = check_length("name", out, TEXT_MAX); !r) return std::unexpected(r.error());
    return out;
}

// ---- JSON ----

template <class J>
void room_json(J& j, const Room& r) {
    // J is either of the two nlohmann types. With ordered_json the keys come out in the order of
    // the assignments below, so reordering them changes the output; plain json sorts its keys.
    j = J::object();
    j["id"] = r.id;
    j["name"] = r.name;
    j["capacity"] = or_null<J>(r.capacity);
    j["color"] = or_null<J>(r.color);
    j["archivedAt"] = or_null<J>(r.archived_at);
    j["createdAt"] = r.created_at;
    // Written only when something was kept, so an ordinary room has no such key at all rather than
    // an empty list.
    if (!r.kept.empty()) j["kept"] = J(r.kept);
}

template <class J>
void instructor_json(J& j, const Instructor& i) {
    j = J::object();
    j["id"] = i.id;
    j["name"] = i.name;
    j["phone"] = i.phone;
    j["color"] = or_null<J>(i.color);
    j["archivedAt"] = or_null<J>(i.archived_at);
    j["createdAt"] = i.created_at;
}

template <class J>
void course_json(J& j, const Course& c) {
    j = J::object();
    j["id"] = c.id;
    j["name"] = c.name;
    j["description"] = c.description;
    j["color"] = or_null<J>(c.color);
    j["defaultCapacity"] = or_null<J>(c.default_capacity);
    j["defaultDurationMin"] = or_null<J>(c.default_duration_min);
    j["defaultRoomId"] = or_null<J>(c.default_room_id);
    j["defaultInstructorId"] = or_null<J>(c.default_instructor_id);
    j["archivedAt"] = or_null<J>(c.archived_at);
    j["createdAt"] = c.created_at;
    if (!c.kept.empty()) j["kept"] = J(c.kept);
}

template <class J>
void schedule_json(J& j, const Schedule& s) {
    j = J::object();
    j["seriesId"] = s.series_id;
    j["freq"] = s.freq;
    j["byWeekday"] = s.by_weekday;
    j["startDate"] = s.start_date;
    j["untilDate"] = or_null<J>(s.until_date);
    j["startTime"] = or_null<J>(s.start_time);
    j["durationMin"] = or_null<J>(s.duration_min);
    j["roomId"] = or_null<J>(s.room_id);
    j["roomName"] = or_null<J>(s.room_name);
    j["instructorId"] = or_null<J>(s.instructor_id);
    j["instructorName"] = or_null<J>(s.instructor_name);
    j["capacity"] = or_null<J>(s.capacity);
}

template <class J>
void view_json(J& j, const CourseView& v) {
    // This must come first: course_json replaces j with a fresh object, and a schedules key set
    // earlier would be lost.
    course_json(j, v.course);
    // Starts as an array and not as a default value, so a course without schedules shows an empty
    // list instead of null.
    J list = J::array();
    for (const auto& s : v.schedules) {
        J one;
        schedule_json(one, s);
        list.push_back(std::move(one));
    }
    j["schedules"] = std::move(list);
}

}  // namespace

// The library finds these overloads by argument type in the namespace of the record. Each record
// has one for either JSON type, both forwarding to the same template so the two outputs cannot
// drift apart.
void to_json(nlohmann::json& j, const Room& r) {
    room_json(j, r);
}
void to_json(nlohmann::ordered_json& j, const Room& r) {
    room_json(j, r);
}
void to_json(nlohmann::json& j, const Instructor& i) {
    instructor_json(j, i);
}
void to_json(nlohmann::ordered_json& j, const Instructor& i) {
    instructor_json(j, i);
}
void to_json(nlohmann::json& j, const Course& c) {
    course_json(j, c);
}
void to_json(nlohmann::ordered_json& j, const Course& c) {
    course_json(j, c);
}
void to_json(nlohmann::json& j, const Schedule& s) {
    schedule_json(j, s);
}
void to_json(nlohmann::ordered_json& j, const Schedule& s) {
    schedule_json(j, s);
}
void to_json(nlohmann::json& j, const CourseView& v) {
    view_json(j, v);
}
void to_json(nlohmann::ordered_json& j, const CourseView& v) {
    view_json(j, v);
}

// ---------------------------------------------------------------------------------------------
// Colours

Result<std::optional<std::string>> color_of(const std::optional<std::string>& color) {
    if (!color) return std::nullopt;
    // Here t is a view into the caller's string, which outlives it; the text is copied only on
    // return. For example "  #A1b2C3 " comes back as "#A1b2C3", while blanks alone come back as
    // none, the same as no colour.
    const auto t = util::unicode::trim(*color);
    if (t.empty()) return std::nullopt;
    if (!agenda::series::is_color(t))
        return invalid(fmt::format("colore non valido: {}", util::citazione(t)));
    return std::string(t);
}

// ---------------------------------------------------------------------------------------------
// Rooms

Result<CheckedRoom> check_room(const RoomInput& input, std::span<const std::string> keep) {
    // An absent capacity passes, since it means no limit; 0 and 1000 are refused, 1 and 999 pass.
    // When the capacity is kept, the input's value goes through unjudged into the result, so the
    // caller must not write it.
    if (!stored::kept(keep, "capacity") && input.capacity &&
        (*input.capacity < 1 || *input.capacity > 999))
        return invalid("capienza fuori dai limiti (1-999)");
    auto name = checked_name(input.name);
    if (!name) return fail(name);
    auto color = color_of(input.color);
    if (!color) return fail(color);
    return CheckedRoom{std::move(*name), input.capacity, std::move(*color)};
}

Result<std::vector<Room>> room_list(const Connection& conn, bool include_archived) {
    // One statement serves both cases: with 1 bound the condition holds for every row, with 0 only
    // rows without an archiving instant remain. The id settles equal names, which keeps the order
    // stable between calls.
    return rows<Room>(conn,
                      fmt::format("SELECT {} FROM crm_rooms WHERE ?1 OR archived_at IS NULL "
                                  "ORDER BY list_name COLLATE NOCASE, id",
                                  LISTED_ROOM_COLUMNS),
                      {Value(std::int64_t{include_archived ? 1 : 0})}, room_from);
}

Result<Room> room_get(const Connection& conn, std::int64_t id) {
    return by_id<Room>(conn, ROOM_COLUMNS, "crm_rooms", id, room_from, "crm/room-not-found",
                       "sala inesistente");
}

Result<Room> usable_room(const Connection& conn, std::int64_t id) {
    auto room = room_get(conn, id);
    // A failed lookup skips this test and is returned unchanged, so callers can tell a missing
    // room from an archived one.
    if (room && room->archived_at)
        return std::unexpected(CrmError("crm/room-archived", "la sala e' archiviata"));
    return room;
}

Result<Room> room_create(const Connection& conn, const RoomInput& input, std::string_view now) {
    // Called without a keep list, because a new room has no stored value to leave in place; its
    // capacity is always judged.
    auto c = check_room(input);
    if (!c) return fail(c);
    if (auto r =
            db::run(conn,
                    "INSERT INTO crm_rooms (name, capacity, color, archived_at, created_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5)",
                    {Value(c->name), db::opt_int(c->capacity), db::opt_text(c->color),
                     db::opt_text(created_mark(input.archived, now)), Value(std::string(now))});
        !r)
        return fail(r);
    // The rowid belongs to the connection's latest insert, so no other insert may come between the
    // statement above and this call.
    return room_get(conn, conn.last_insert_rowid());
}

Result<Room> room_update(const Connection& conn, std::int64_t id, const RoomInput& input,
                         std::string_view now, std::span<const std::string> keep) {
    // Besides reporting a missing id before any input error, this row supplies the archiving
    // instant that archive_mark may have to preserve.
    auto stored = room_get(conn, id);
    if (!stored) return stored;
    auto c = check_room(input, keep);
    if (!c) return fail(c);
    // The capacity stays bound as ?2 even when its column is left out. That works because the
    // placeholders are numbered: the highest is still ?5, so the later values keep their
    // positions. Plain question marks would shift them.
    if (auto r = db::run(
            conn,
            // A kept column is not named (the schema's checks look only at those set).
            fmt::format("UPDATE crm_rooms SET name = ?1, {}color = ?3, archived_at = ?4 WHERE "
                        "id = ?5",
                        stored::kept(keep, "capacity") ? "" : "capacity = ?2, "),
            {Value(c->name), db::opt_int(c->capacity), db::opt_text(c->color),
             db::opt_text(archive_mark(input.archived, stored->archived_at, now)), Value(id)});
        !r)
        return fail(r);
    return room_get(conn, id);
}

Result<void> room_delete(const Connection& conn, std::int64_t id) {
    // Without this lookup an unknown id would match no rows and the delete would look like a
    // success.
    if (auto room = room_get(conn, id); !room) return fail(room);
    // References are cleared before the room itself goes, so at no step does one of these rows
    // point at a room that is gone. The first failure ends the loop with the earlier statements
    // already run, which is why the caller's transaction is needed.
    for (std::string_view sql : {
             "UPDATE crm_courses SET default_room_id = NULL WHERE default_room_id = ?1",
             "UPDATE agenda_series SET room_id = NULL WHERE room_id = ?1",
             "UPDATE agenda_exceptions SET room_id = NULL WHERE room_id = ?1",
             "DELETE FROM crm_rooms WHERE id = ?1",
         })
        if (auto r = db::run(conn, sql, {Value(id)}); !r) return r;
    return {};
}

Result<Names> room_names(const Connection& conn) {
    return names_of(conn, "SELECT id, list_name FROM crm_rooms");
}

// ---------------------------------------------------------------------------------------------
// Instructors

namespace {

struct CheckedInstructor {
    std::string name;
    std::string phone;
    std::optional<std::string> color;
};

// Runs the checks in the order name, colour, phone, and the first failure is the one reported. The
// phone has a length limit but no emptiness test, and its trimmed form is handed back so callers
// store exactly what was measured.
Result<CheckedInstructor> check_instructor(const InstructorInput& input) {
    auto name = checked_name(input.name);
    if (!name) return fail(name);
    auto color = color_of(input.color);
    if (!color) return fail(color);
    std::string phone = trimmed(input.phone);
    if (auto r = check_length("phone", phone, TEXT_MAX); !r) return std::unexpected(r.error());
    return CheckedInstructor{std::move(*name), std::move(phone), std::move(*color)};
}

}  // namespace

Result<std::vector<Instructor>> instructor_list(const Connection& conn, bool include_archived) {
    return rows<Instructor>(conn,
                            fmt::format("SELECT {} FROM crm_instructors WHERE ?1 OR archived_at "
                                        "IS NULL ORDER BY list_name COLLATE NOCASE, id",
                                        LISTED_INSTRUCTOR_COLUMNS),
                            {Value(std::int64_t{include_archived ? 1 : 0})}, instructor_from);
}

Result<Instructor> instructor_get(const Connection& conn, std::int64_t id) {
    return by_id<Instructor>(conn, INSTRUCTOR_COLUMNS, "crm_instructors", id, instructor_from,
                             "crm/instructor-not-found", "istruttore inesistente");
}

Result<Instructor> usable_instructor(const Connection& conn, std::int64_t id) {
    auto instructor = instructor_get(conn, id);
    // Same behaviour as usable_room: a lookup error passes through, and only an instructor that
    // was found can be reported as archived.
    if (instructor && instructor->archived_at)
        return std::unexpected(CrmError("crm/instructor-archived", "l'istruttore e' archiviato"));
    return instructor;
}

Result<Instructor> instructor_create(const Connection& conn, const InstructorInput& input,
                                     std::string_view now) {
    auto c = check_instructor(input);
    if (!c) return fail(c);
    if (auto r =
            db::run(conn,
                    "INSERT INTO crm_instructors (name, phone, color, archived_at, "
                    "created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                    {Value(c->name), Value(c->phone), db::opt_text(c->color),
                     db::opt_text(created_mark(input.archived, now)), Value(std::string(now))});
        !r)
        return fail(r);
    // The answer is read back rather than built from the input, so it shows the trimmed texts and
    // the archive mark as stored.
    return instructor_get(conn, conn.last_insert_rowid());
}

Result<Instructor> instructor_update(const Connection& conn, std::int64_t id,
                                     const InstructorInput& input, std::string_view now) {
    // The stored row is needed for its archiving instant. Saving an already archived instructor
    // again must not move that instant to now.
    auto stored = instructor_get(conn, id);
    if (!stored) return stored;
    auto c = check_instructor(input);
    if (!c) return fail(c);
    if (auto r = db::run(
            conn,
            "UPDATE crm_instructors SET name = ?1, phone = ?2, color = ?3, "
            "archived_at = ?4 WHERE id = ?5",
            {Value(c->name), Value(c->phone), db::opt_text(c->color),
             db::opt_text(archive_mark(input.archived, stored->archived_at, now)), Value(id)});
        !r)
        return fail(r);
    return instructor_get(conn, id);
}

Result<void> instructor_delete(const Connection& conn, std::int64_t id) {
    if (auto instructor = instructor_get(conn, id); !instructor) return fail(instructor);
    // The same sequence as room_delete: course defaults, series and exceptions lose the instructor
    // first, then the row is deleted.
    for (std::string_view sql : {
             "UPDATE crm_courses SET default_instructor_id = NULL WHERE default_instructor_id = ?1",
             "UPDATE agenda_series SET instructor_id = NULL WHERE instructor_id = ?1",
             "UPDATE agenda_exceptions SET instructor_id = NULL WHERE instructor_id = ?1",
             "DELETE FROM crm_instructors WHERE id = ?1",
         })
        if (auto r = db::run(conn, sql, {Value(id)}); !r) return r;
    return {};
}

Result<Names> instructor_names(const Connection& conn) {
    return names_of(conn, "SELECT id, list_name FROM crm_instructors");
}

// ---------------------------------------------------------------------------------------------
// Courses

Result<CheckedCourse> check_course(const Connection& conn, const CourseInput& input,
                                   const Course* stored, std::span<const std::string> keep) {
    auto name = checked_name(input.name);
    if (!name) return fail(name);
    auto color = color_of(input.color);
    if (!color) return fail(color);
    // Only the length is checked here. The trimmed description is not part of CheckedCourse, so
    // create and update trim it again when they write; both places must use the same trimming, or
    // the length judged is not the length stored.
    if (auto r = check_length("description", trimmed(input.description), NOTES_MAX); !r)
        return std::unexpected(r.error());
    // A value the form kept as stored is not judged (its column stays as it is).
    if (!stored::kept(keep, "defaultCapacity") &&
        (input.default_capacity < 1 || input.default_capacity > 999))
        return invalid("posti fuori dai limiti (1-999)");
    if (!stored::kept(keep, "defaultDurationMin") &&
        (input.default_duration_min < 5 || input.default_duration_min > 1440))
        return invalid("durata fuori dai limiti (5-1440 minuti)");
    if (const auto& room = input.default_room_id) {
        // A course whose stored default is room 7 can be saved again with 7 after that room was
        // archived, because only its existence is tested. Switching to another archived room goes
        // through usable_room and is refused. With no stored course each room counts as a new
        // choice.
        auto r = (stored && stored->default_room_id == room) ? room_get(conn, *room)
                                                             : usable_room(conn, *room);
        if (!r) return fail(r);
    }
    if (const auto& instructor = input.default_instructor_id) {
        // The same distinction for the instructor. It is decided separately from the room, so
        // keeping an archived room does not permit choosing an archived instructor.
        auto r = (stored && stored->default_instructor_id == instructor)
                     ? instructor_get(conn, *instructor)
                     : usable_instructor(conn, *instructor);
        if (!r) return fail(r);
    }
    return CheckedCourse{std::move(*name), std::move(*color)};
}

Result<Course> course_get(const Connection& conn, std::int64_t id) {
    return by_id<Course>(conn, COURSE_COLUMNS, "crm_courses", id, course_from,
                         "crm/course-not-found", "corso inesistente");
}

Result<Course> usable_course(const Connection& conn, std::int64_t id) {
    auto course = course_get(conn, id);
    if (course && course->archived_at)
        return std::unexpected(CrmError("crm/course-archived", "il corso e' archiviato"));
    return course;
}

Result<Course> course_create(const Connection& conn, const CourseInput& input,
                             std::string_view now) {
    // The null stored course means that archived rooms and instructors are refused as defaults for
    // a new course.
    auto c = check_course(conn, input, nullptr);
    if (!c) return fail(c);
    if (auto r =
            db::run(conn,
                    "INSERT INTO crm_courses (name, description, color, default_capacity, "
                    "default_duration_min, default_room_id, default_instructor_id, archived_at, "
                    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                    {Value(c->name), Value(trimmed(input.description)), db::opt_text(c->color),
                     Value(input.default_capacity), Value(input.default_duration_min),
                     db::opt_int(input.default_room_id), db::opt_int(input.default_instructor_id),
                     db::opt_text(created_mark(input.archived, now)), Value(std::string(now))});
        !r)
        return fail(r);
    return course_get(conn, conn.last_insert_rowid());
}

Result<Course> course_update(const Connection& conn, std::int64_t id, const CourseInput& input,
                             std::string_view now, std::span<const std::string> keep) {
    auto stored = course_get(conn, id);
    if (!stored) return stored;
    // The course as it was before this update is passed in, so unchanged defaults can be
    // recognised, together with the names of the numbers to leave unjudged.
    auto c = check_course(conn, input, &*stored, keep);
    if (!c) return fail(c);
    // Each optional fragment carries its own trailing comma, so the SET list stays well formed
    // with both, one or neither present. Values ?4 and ?5 are bound in each case; the numbered
    // placeholders keep ?6 to ?9 in place when a fragment is dropped.
    if (auto r = db::run(
            conn,
            // A kept column is not named (the schema's checks look only at those set).
            fmt::format(
                "UPDATE crm_courses SET name = ?1, description = ?2, color = ?3, {}{}"
                "default_room_id = ?6, default_instructor_id = ?7, archived_at = ?8 "
                "WHERE id = ?9",
                stored::kept(keep, "defaultCapacity") ? "" : "default_capacity = ?4, ",
                stored::kept(keep, "defaultDurationMin") ? "" : "default_duration_min = ?5, "),
            {Value(c->name), Value(trimmed(input.description)), db::opt_text(c->color),
             Value(input.default_capacity), Value(input.default_duration_min),
             db::opt_int(input.default_room_id), db::opt_int(input.default_instructor_id),
             db::opt_text(archive_mark(input.archived, stored->archived_at, now)), Value(id)});
        !r)
        return fail(r);
    return course_get(conn, id);
}

Result<void> course_delete(const Connection& conn, std::int64_t id) {
    if (auto course = course_get(conn, id); !course) return fail(course);
    // The ids are gathered first and the block closes the SELECT before anything is deleted.
    // Deleting from agenda_series while a query still walks it would leave it undefined which rows
    // SQLite visits.
    std::vector<std::int64_t> series;
    {
        auto st =
            db::prepare(conn, "SELECT id FROM agenda_series WHERE course_id = ?1", {Value(id)});
        if (!st) return fail(st);
        // The id is read from the statement itself, and a value that cannot be read as an integer
        // ends the walk with an error. Nothing has been deleted at that point.
        auto walked = db::each_row(*st, [&](db::Row&) -> Result<void> {
            auto sid = query::int_of(*st, 0);
            if (!sid) return std::unexpected(CrmError(sid.error()));
            series.push_back(*sid);
            return {};
        });
        if (!walked) return fail(walked);
    }
    for (const auto sid : series) {
        // Bookings are found by their series id, so they go before the series they name.
        if (auto r = db::run(conn, "DELETE FROM crm_bookings WHERE series_id = ?1", {Value(sid)});
            !r)
            return r;
        if (auto r = agenda::series::delete_all(conn, sid); !r) return r;
    }
    return db::run(conn, "DELETE FROM crm_courses WHERE id = ?1", {Value(id)});
}

Result<std::vector<CourseView>> course_list(const Connection& conn, bool include_archived,
                                            Date today) {
    auto courses = rows<Course>(conn,
                                fmt::format("SELECT {} FROM crm_courses WHERE ?1 OR archived_at "
                                            "IS NULL ORDER BY list_name COLLATE NOCASE, id",
                                            LISTED_COURSE_COLUMNS),
                                {Value(std::int64_t{include_archived ? 1 : 0})}, course_from);
    if (!courses) return fail(courses);
    // Both name maps are loaded once, so the loop over the series needs no query per schedule.
    // They include archived entries, so a schedule in an archived room still shows its name.
    auto rooms = room_names(conn);
    if (!rooms) return fail(rooms);
    auto instructors = instructor_names(conn);
    if (!instructors) return fail(instructors);
    auto series = agenda::series::all(conn, agenda::series::Texts::listed);
    if (!series) return fail(series);

    // Gives none both for a series without an id and for an id missing from the map, so a dangling
    // reference leaves the name empty instead of failing the list.
    auto name_in = [](const Names& names, const std::optional<std::int64_t>& id) {
        std::optional<std::string> out;
        if (id)
            if (auto it = names.find(*id); it != names.end()) out = it->second;
        return out;
    };
    const Date last = today + 366;
    std::map<std::int64_t, std::vector<Schedule>> groups;
    for (const auto& s : *series) {
        // This filter comes before the rule is read, so an unreadable rule in a series of another
        // kind, or in one without a course, does not fail the course list.
        if (s.kind != "lesson" || !s.course_id) continue;
        auto rule = agenda::series::rule_of(s);
        if (!rule) return fail(rule);
        // Only whether one date falls in the window matters.
        if (agenda::recurrence::walk(*rule, today, last, 1).empty()) continue;
        // Groups are keyed by course whether or not that course is listed. A group for an archived
        // course that was not asked for is simply never picked up below.
        groups[*s.course_id].push_back(
            Schedule{s.id, s.freq, s.by_weekday, s.start_date, s.until_date, s.start_time,
                     s.duration_min, s.room_id, name_in(*rooms, s.room_id), s.instructor_id,
                     name_in(*instructors, s.instructor_id), s.capacity});
    }

    std::vector<CourseView> out;
    out.reserve(courses->size());
    for (auto& course : *courses) {
        std::vector<Schedule> schedules;
        // The group can be moved out because each course id appears once in the list. A course
        // without a group keeps an empty vector.
        if (auto it = groups.find(course.id); it != groups.end()) schedules = std::move(it->second);
        // Unequal start times mean at most one is none, so after the two tests both are set and
        // can be compared as text. Series 9 without a time, series 4 at "09:00" and series 2 at
        // "09:00" come out as 9, 2, 4. The id breaks ties, so the order does not depend on how the
        // series were read.
        std::ranges::sort(schedules, [](const Schedule& a, const Schedule& b) {
            if (a.start_time != b.start_time) {
                if (!a.start_time) return true;
                if (!b.start_time) return false;
                return *a.start_time < *b.start_time;
            }
            return a.series_id < b.series_id;
        });
        // The course is moved only now, after its id has served for the group lookup. The views
        // keep the order the query gave the courses.
        out.push_back(CourseView{std::move(course), std::move(schedules)});
    }
    return out;
}

}  // namespace crm::classes::catalog
