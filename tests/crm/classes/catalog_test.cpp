// The catalogue through the crm dispatcher: rooms, instructors and courses, their checks, archive
// marks, lists, deletes with their clean-up, and the course list's schedules.

#include "crm/classes/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crm/agenda/agenda_fixture.hpp"

namespace {

using namespace agenda_fixture;
namespace catalog = crm::classes::catalog;
using V = std::vector<std::string>;

// Both instants are passed as the call's `now`. LATER comes before LATEST, so a result tells
// whether an archive mark was kept or written anew.
constexpr std::string_view LATER = "2024-07-01T08:00:00Z";
constexpr std::string_view LATEST = "2024-08-01T08:00:00Z";

class CatalogTest : public AgendaDb {
  protected:
    // The base is a valid course, well inside both ranges, so a case fails for what its patch
    // changes. The patch is a JSON merge patch: a null value removes the key instead of sending
    // null, so a test that needs a real null sets it on the result.
    Json course_input(const Json& patch = Json::object()) const {
        Json v = {{"name", "Yoga"}, {"defaultCapacity", 10}, {"defaultDurationMin", 60}};
        v.merge_patch(patch);
        return v;
    }
    // Goes through the dispatcher, so the row has passed the same checks as any created room. With
    // `archived` true the room exists but is already marked.
    std::int64_t room(const char* name, bool archived = false) const {
        return ok("crm_room_create", {{"input", {{"name", name}, {"archived", archived}}}})["id"]
            .get<std::int64_t>();
    }
    // Two calls with an empty patch give two courses of the same name, told apart by id.
    std::int64_t course(const Json& patch = Json::object()) const {
        return ok("crm_course_create", {{"input", course_input(patch)}})["id"].get<std::int64_t>();
    }
    // A lesson series of a course, written directly (the series validation is tested elsewhere).
    std::int64_t lesson(std::int64_t course, std::string_view start, std::string_view freq = "none",
                        std::string_view extra_columns = "",
                        std::string_view extra_values = "") const {
        // The extra texts are pasted in as they stand, so each begins with its own comma and the
        // two must pair up: ", room_id" with ", 3". Text values bring their own quotes. A weekly
        // series repeats on Monday, the other frequencies store NULL there, and the capacity is
        // fixed at 10.
        exec(fmt::format(
            "INSERT INTO agenda_series (kind, title, start_date, all_day, start_time, "
            "duration_min, freq, by_weekday, created_at, course_id, capacity{}) "
            "VALUES ('lesson', 'Yoga', '{}', 0, '09:00', 60, '{}', {}, 'x', {}, 10{})",
            extra_columns, start, freq, freq == "weekly" ? "'MO'" : "NULL", course, extra_values));
        // Must follow the insert directly: another insert on this connection would change the
        // answer.
        return conn().last_insert_rowid();
    }
    // Written straight into the table. `date` is the occurrence's date within the series, so one
    // weekly series can hold bookings on several dates.
    void booking(std::int64_t series, std::string_view date, std::int64_t member_id) const {
        exec(
            fmt::format("INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, "
                        "created_at) VALUES ({}, '{}', {}, 'booked', 'x')",
                        series, date, member_id));
    }
};

// An input with two faults shows which check runs first. For a room the capacity is checked before
// the name; for an instructor the name comes before the colour.
TEST_F(CatalogTest, RoomAndInstructorChecksInOrder) {
    struct Case {
        const char* cmd;
        Json input;
        const char* message;
    };
    // The bounds are tried one step outside, 0 and 1000 for 1-999. A no-break space counts as
    // blank in a name. A colour needs the # and six digits, and the message quotes it after
    // trimming: " A1B2C3 " is reported as A1B2C3.
    const Case cases[] = {
        {"crm_room_create", {{"name", ""}, {"capacity", 0}}, "capienza fuori dai limiti (1-999)"},
        {"crm_room_create",
         {{"name", "A"}, {"capacity", 1000}},
         "capienza fuori dai limiti (1-999)"},
        {"crm_room_create", {{"name", " \u00a0 "}}, "il nome e' obbligatorio"},
        {"crm_room_create", {{"name", "A"}, {"color", "#abc"}}, "colore non valido: #abc"},
        {"crm_room_create", {{"name", "A"}, {"color", " A1B2C3 "}}, "colore non valido: A1B2C3"},
        {"crm_room_create",
         {{"name", "A"}, {"color", "#A1B2C3FF"}},
         "colore non valido: #A1B2C3FF"},
        {"crm_instructor_create", {{"name", ""}, {"color", "x"}}, "il nome e' obbligatorio"},
        {"crm_instructor_create", {{"name", "D"}, {"color", "x"}}, "colore non valido: x"},
    };
    // The error is compared as a whole, code and message; the input is printed on failure because
    // several cases share a command.
    for (const auto& c : cases) {
        const auto e = err(c.cmd, {{"input", c.input}});
        EXPECT_EQ(e, crm::CrmError("crm/invalid-input", c.message)) << c.input.dump();
    }
    // A refused create must leave no row behind. The id 1 expected just below relies on it too.
    EXPECT_EQ(
        int_of("SELECT count(*) FROM crm_rooms") + int_of("SELECT count(*) FROM crm_instructors"),
        0);

    // Capacity 1 is the lowest value allowed, and both texts carry blanks to trim.
    const Json a =
        ok("crm_room_create",
           {{"input", {{"name", "  Sala A  "}, {"capacity", 1}, {"color", "  #A1b2C3  "}}}});
    // Name and colour are stored trimmed, but the case of the hex digits stays as typed: #A1b2C3.
    EXPECT_EQ(a, Json({{"id", 1},
                       {"name", "Sala A"},
                       {"capacity", 1},
                       {"color", "#A1b2C3"},
                       {"archivedAt", nullptr},
                       {"createdAt", NOW}}));
    // The upper bound is still accepted, where 1000 was refused above.
    EXPECT_EQ(ok("crm_room_create", {{"input", {{"name", "B"}, {"capacity", 999}}}})["capacity"],
              999);
    // A blank colour means no colour, not a bad one, and a capacity left out is null. Neither
    // becomes an empty string or zero.
    const Json c = ok("crm_room_create", {{"input", {{"name", "C"}, {"color", "  "}}}});
    EXPECT_TRUE(c["capacity"].is_null());
    EXPECT_TRUE(c["color"].is_null());

    // Unlike the colour, a missing or blank phone reads as an empty string, so callers never meet
    // null here.
    const Json d = ok("crm_instructor_create", {{"input", {{"name", "Dario"}}}});
    EXPECT_EQ(d["phone"], "");
    EXPECT_EQ(ok("crm_instructor_create", {{"input", {{"name", "Eva"}, {"phone", "  "}}}})["phone"],
              "");
    // The input may also be an array, read by position: name first, then phone. The values are
    // trimmed just as in the object form.
    EXPECT_EQ(ok("crm_instructor_create",
                 {{"input", Json::array({" Fabio ", " 333 1234 ", nullptr})}})["phone"],
              "333 1234");
    // Leaving the phone out is allowed but an explicit null is not: the arguments are refused
    // while being read, before any check of their content.
    EXPECT_EQ(
        err("crm_instructor_create", {{"input", {{"name", "G"}, {"phone", nullptr}}}}).message,
        "argomenti non validi: invalid type: unit value, expected a string");
    // A floating-point number is refused even when it is whole, so 2.0 does not pass for 2.
    EXPECT_EQ(err("crm_room_create", {{"input", {{"name", "G"}, {"capacity", 2.0}}}}).message,
              "argomenti non validi: invalid type: floating point `2.0`, expected i64");
    // A room has four positions, so the fifth element is an error instead of being ignored.
    EXPECT_EQ(err("crm_room_create", {{"input", Json::array({"a", 1, nullptr, false, 5})}}).message,
              "argomenti non validi: invalid length 5, expected fewer elements in array");
}

// An update is a full replacement: what the input leaves out falls back to its default instead of
// keeping the stored value. The archive instant is the exception, since it depends on the stored
// mark as well as on the input.
TEST_F(CatalogTest, UpdatesReplaceEveryFieldAndKeepTheArchiveInstant) {
    const Json created = ok(
        "crm_room_create", {{"input", {{"name", "Sala"}, {"capacity", 20}, {"color", "#000000"}}}});
    const auto id = created["id"];
    // `now` is a parameter because the archive mark takes its value from it, and the steps below
    // depend on which call wrote it.
    auto update = [&](const Json& input, std::string_view now) {
        return ok("crm_room_update", {{"id", id}, {"input", input}}, now);
    };
    // Left out: the colour is cleared and the limit removed.
    Json r = update({{"name", "Sala"}, {"archived", true}}, LATER);
    EXPECT_TRUE(r["capacity"].is_null());
    EXPECT_TRUE(r["color"].is_null());
    // The mark takes the instant of the archiving call, while the creation instant stays as it
    // was.
    EXPECT_EQ(r["archivedAt"], LATER);
    EXPECT_EQ(r["createdAt"], NOW);
    // Archiving a room that is already archived keeps the first instant: the call at LATEST still
    // answers LATER.
    EXPECT_EQ(update({{"name", "Sala"}, {"archived", true}}, LATEST)["archivedAt"], LATER);
    // `archived` left out means false, so this update restores the room.
    EXPECT_TRUE(update({{"name", "Sala"}}, LATEST)["archivedAt"].is_null());
    // After a restore the old instant is gone, and archiving again takes the new one.
    EXPECT_EQ(update({{"name", "Sala"}, {"archived", true}}, LATEST)["archivedAt"], LATEST);

    // A record can be created already archived; its mark is then the instant of the create.
    const auto coach =
        ok("crm_instructor_create", {{"input", {{"name", "Dario"}, {"archived", true}}}}, LATER);
    EXPECT_EQ(coach["archivedAt"], LATER);
    // Instructors follow the same rule as rooms: the second archiving does not move the mark.
    EXPECT_EQ(ok("crm_instructor_update",
                 {{"id", coach["id"]}, {"input", {{"name", "Dario"}, {"archived", true}}}},
                 LATEST)["archivedAt"],
              LATER);

    // The id is looked up before the input is checked.
    for (const char* cmd : {"crm_room_update", "crm_instructor_update", "crm_course_update"})
        EXPECT_EQ(
            err(cmd, {{"id", 99},
                      {"input", {{"name", ""}, {"defaultCapacity", 0}, {"defaultDurationMin", 0}}}})
                .code,
            std::string(cmd) == "crm_room_update"         ? "crm/room-not-found"
            : std::string(cmd) == "crm_instructor_update" ? "crm/instructor-not-found"
                                                          : "crm/course-not-found");
    // Deletes of an unknown id answer with the same codes as the updates above, here with their
    // messages.
    EXPECT_EQ(err("crm_room_delete", {{"id", 99}}),
              crm::CrmError("crm/room-not-found", "sala inesistente"));
    EXPECT_EQ(err("crm_instructor_delete", {{"id", 99}}),
              crm::CrmError("crm/instructor-not-found", "istruttore inesistente"));
    EXPECT_EQ(err("crm_course_delete", {{"id", 99}}),
              crm::CrmError("crm/course-not-found", "corso inesistente"));
}

// Rows are inserted directly to fix their ids and marks, so ties and archived rows are known
// beforehand.
TEST_F(CatalogTest, ListsOrderByNameWithoutCaseThenId) {
    // Box and box are equal without case, so their ids decide, 1 before 2. A byte-wise order could
    // not tell whether the id was used.
    exec(R"(INSERT INTO crm_rooms (id, name, created_at, archived_at) VALUES
            (1, 'Box', 'x', NULL), (2, 'box', 'x', NULL), (3, 'Atelier', 'x', NULL),
            (4, 'Archivio', 'x', 'y'))");
    // Joins name and id, as in "Box1", so that one comparison checks both the order and the tie.
    auto names = [&](const Json& list) {
        V out;
        for (const auto& r : list) out.push_back(r["name"].get<std::string>() + r["id"].dump());
        return out;
    };
    // Archivio has a mark and stays out by default.
    EXPECT_EQ(names(ok("crm_room_list", Json::object())), (V{"Atelier3", "Box1", "box2"}));
    // An argument the command does not use is ignored: `today` holds no date here and still causes
    // no error. Archived rows are sorted in among the others, not put at the end.
    EXPECT_EQ(names(ok("crm_room_list", {{"includeArchived", true}, {"today", "ignored"}})),
              (V{"Archivio4", "Atelier3", "Box1", "box2"}));
    // The name map holds archived rooms too, hence four entries against three in the default list.
    // A course may keep a room that was archived later, and its name must still be found.
    auto map = catalog::room_names(conn());
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 4u);
    EXPECT_EQ(map->at(4), "Archivio");
    // Alfa gets the higher id, so finding it first below proves the order by name.
    exec(
        "INSERT INTO crm_instructors (name, created_at, archived_at) VALUES ('zeta', 'x', NULL), "
        "('Alfa', 'x', 'y')");
    // An empty array works as arguments just like an empty object, and the defaults apply.
    EXPECT_EQ(names(ok("crm_instructor_list", Json::array())), (V{"zeta1"}));
    EXPECT_EQ(names(ok("crm_instructor_list", {{"includeArchived", true}})), (V{"Alfa2", "zeta1"}));
    // As with the rooms, the archived instructor is counted in the map.
    EXPECT_EQ(catalog::instructor_names(conn())->size(), 2u);

    // The flag may be left out, but null is not read as false.
    EXPECT_EQ(err("crm_room_list", {{"includeArchived", nullptr}}).message,
              "argomenti non validi: invalid type: unit value, expected a boolean");
}

// Here the order differs from that of a room: name, then colour, then the number of places.
TEST_F(CatalogTest, CourseChecksAndArchivedDefaults) {
    struct Case {
        Json patch;
        const char* code;
        const char* message;
    };
    // The only room at this point, so 99 in the cases below cannot be an existing id.
    const auto old_room = room("Vecchia", true);
    // The first two cases also carry a bad capacity, which must not be the fault reported. The
    // ranges are tried one step outside: 0 and 1000 places, 4 and 1441 minutes. A default room
    // must both exist and be unarchived, with a code of its own for each.
    const Case cases[] = {
        {{{"name", " "}, {"defaultCapacity", 0}}, "crm/invalid-input", "il nome e' obbligatorio"},
        {{{"color", "#abc"}, {"defaultCapacity", 0}},
         "crm/invalid-input",
         "colore non valido: #abc"},
        {{{"defaultCapacity", 0}}, "crm/invalid-input", "posti fuori dai limiti (1-999)"},
        {{{"defaultCapacity", 1000}}, "crm/invalid-input", "posti fuori dai limiti (1-999)"},
        {{{"defaultDurationMin", 4}},
         "crm/invalid-input",
         "durata fuori dai limiti (5-1440 minuti)"},
        {{{"defaultDurationMin", 1441}},
         "crm/invalid-input",
         "durata fuori dai limiti (5-1440 minuti)"},
        {{{"defaultRoomId", 99}}, "crm/room-not-found", "sala inesistente"},
        {{{"defaultRoomId", old_room}}, "crm/room-archived", "la sala e' archiviata"},
        {{{"defaultInstructorId", 99}}, "crm/instructor-not-found", "istruttore inesistente"},
    };
    // course_input fills in the rest, so a case states just the fields that matter to it.
    for (const auto& c : cases)
        EXPECT_EQ(err("crm_course_create", {{"input", course_input(c.patch)}}),
                  crm::CrmError(c.code, c.message))
            << c.patch.dump();
    // Capacity is required for a course, unlike for a room. Erasing the key gives an error of
    // reading the arguments, which names the field as the JSON spells it.
    Json no_places = course_input();
    no_places.erase("defaultCapacity");
    EXPECT_EQ(err("crm_course_create", {{"input", no_places}}).message,
              "argomenti non validi: missing field `defaultCapacity`");
    Json null_description = course_input();
    null_description["description"] = nullptr;  // merge_patch would drop it
    EXPECT_EQ(err("crm_course_create", {{"input", null_description}}).message,
              "argomenti non validi: invalid type: unit value, expected a string");

    const auto sala = room("Sala");
    const auto other = room("Altra");
    // Both numbers sit on their upper bounds, 999 and 1440, and must pass.
    const Json created =
        ok("crm_course_create", {{"input", course_input({{"name", " Yoga "},
                                                         {"description", "  Dolce  "},
                                                         {"defaultCapacity", 999},
                                                         {"defaultDurationMin", 1440},
                                                         {"defaultRoomId", sala}})}});
    EXPECT_EQ(created["name"], "Yoga");
    EXPECT_EQ(created["description"], "Dolce");
    EXPECT_EQ(created["defaultRoomId"], sala);
    // The same for the lower bounds, 1 and 5. A description left out is stored as an empty string.
    EXPECT_EQ(ok("crm_course_create",
                 {{"input", course_input({{"defaultCapacity", 1},
                                          {"defaultDurationMin", 5}})}})["description"],
              "");
    // The default room is archived afterwards: keeping it is fine, another archived one is not.
    exec(fmt::format("UPDATE crm_rooms SET archived_at = 'x' WHERE id IN ({}, {})", sala, other));
    // The room in the input equals the stored one, so its archive mark is not held against it.
    // Without this, a course could not be edited once its room was archived.
    const Json kept = ok("crm_course_update",
                         {{"id", created["id"]},
                          {"input", course_input({{"defaultRoomId", sala}, {"archived", true}})}},
                         LATER);
    EXPECT_EQ(kept["defaultRoomId"], sala);
    EXPECT_EQ(kept["archivedAt"], LATER);
    // The description was "Dolce" and is missing from this input, so the full replacement empties
    // it.
    EXPECT_EQ(kept["description"], "");
    // Also archived, but not the room the course already has, so it counts as a new choice and is
    // refused.
    EXPECT_EQ(err("crm_course_update",
                  {{"id", created["id"]}, {"input", course_input({{"defaultRoomId", other}})}})
                  .code,
              "crm/room-archived");
    // The refused update left `archived` out and would have restored the course. Finding it still
    // archived shows that nothing of that update was written.
    EXPECT_EQ(catalog::usable_course(conn(), created["id"].get<std::int64_t>()).error(),
              crm::CrmError("crm/course-archived", "il corso e' archiviato"));
    // Reading a course does not mind the mark; usable_course is the stricter lookup.
    EXPECT_TRUE(catalog::course_get(conn(), created["id"].get<std::int64_t>()));
}

// Deleting a room or an instructor clears the references to it and keeps the rows that held them,
// along with their bookings.
TEST_F(CatalogTest, DeletingARoomOrInstructorDetachesItEverywhere) {
    const auto sala = room("Sala");
    // Archived on purpose: the mark does not prevent the delete below.
    const auto coach =
        ok("crm_instructor_create", {{"input", {{"name", "D"}, {"archived", true}}}})["id"]
            .get<std::int64_t>();
    const auto yoga = course({{"defaultRoomId", sala}});
    // No WHERE is needed, as yoga is the only course.
    exec(fmt::format("UPDATE crm_courses SET default_instructor_id = {}", coach));
    // One series in the past with both references and one in the future with the room alone, so
    // the clean-up cannot depend on the date.
    const auto past = lesson(yoga, "2024-01-01", "weekly", ", room_id, instructor_id",
                             fmt::format(", {}, {}", sala, coach));
    const auto future = lesson(yoga, "2030-01-07", "none", ", room_id", fmt::format(", {}", sala));
    // A moved date can carry a room and instructor of its own, a third place where the ids have to
    // be cleared.
    exec(fmt::format(
        "INSERT INTO agenda_exceptions (series_id, original_date, action, date, "
        "room_id, instructor_id) VALUES ({}, '2024-01-08', 'move', '2024-01-09', {}, {})",
        past, sala, coach));
    const auto m = member("Rossi");
    booking(past, "2024-01-01", m);
    booking(future, "2030-01-07", m);
    // Taken before the deletes, with all columns, to compare the bookings as a whole afterwards.
    const auto bookings = dump("SELECT * FROM crm_bookings");

    EXPECT_TRUE(ok("crm_room_delete", {{"id", sala}}).is_null());
    EXPECT_TRUE(ok("crm_instructor_delete", {{"id", coach}}).is_null());
    // In a dump a row's columns are joined by | and NULL shows as the empty-set sign.
    EXPECT_EQ(dump("SELECT default_room_id, default_instructor_id FROM crm_courses"),
              V{"\u2205|\u2205"});
    EXPECT_EQ(dump("SELECT room_id, instructor_id FROM agenda_series ORDER BY id"),
              (V{"\u2205|\u2205", "\u2205|\u2205"}));
    EXPECT_EQ(dump("SELECT room_id, instructor_id FROM agenda_exceptions"), V{"\u2205|\u2205"});
    // Members keep their places: the lesson still takes place, just without a room or instructor.
    EXPECT_EQ(dump("SELECT * FROM crm_bookings"), bookings);
    EXPECT_EQ(
        int_of("SELECT count(*) FROM crm_rooms") + int_of("SELECT count(*) FROM crm_instructors"),
        0);
}

// The opposite of a room: a course takes its dependent rows with it. Pilates has rows of the same
// kinds and must come through untouched.
TEST_F(CatalogTest, DeletingACourseTakesItsSeriesExceptionsAndBookings) {
    const auto yoga = course();
    const auto pilates = course({{"name", "Pilates"}});
    const auto a = lesson(yoga, "2024-01-01", "weekly");
    const auto b = lesson(yoga, "2030-01-01");
    // A generic entry linked to the course, not a lesson. It goes as well, so the delete follows
    // the course link and not the kind.
    exec(
        fmt::format("INSERT INTO agenda_series (kind, title, start_date, all_day, freq, "
                    "created_at, course_id) VALUES ('generic', 'Nota', '2024-01-01', 1, 'none', "
                    "'x', {})",
                    yoga));
    const auto kept = lesson(pilates, "2024-01-01");
    // Each lesson series gets one exception, so a delete that reached too far or not far enough
    // shows in the counts.
    for (auto s : {a, b, kept})
        exec(
            fmt::format("INSERT INTO agenda_exceptions (series_id, original_date, action) VALUES "
                        "({}, '2024-01-01', 'skip')",
                        s));
    const auto m = member("Rossi");
    booking(a, "2024-01-01", m);
    booking(b, "2030-01-01", m);
    booking(kept, "2024-01-01", m);

    EXPECT_TRUE(ok("crm_course_delete", {{"id", yoga}}).is_null());
    // Of four series the one of Pilates remains. The same id must be the sole one left among
    // exceptions and bookings.
    EXPECT_EQ(dump("SELECT id FROM agenda_series"), V{std::to_string(kept)});
    EXPECT_EQ(dump("SELECT series_id FROM agenda_exceptions"), V{std::to_string(kept)});
    EXPECT_EQ(dump("SELECT series_id FROM crm_bookings"), V{std::to_string(kept)});
    EXPECT_EQ(dump("SELECT id FROM crm_courses"), V{std::to_string(pilates)});
    // A course without series goes alone.
    EXPECT_TRUE(ok("crm_course_delete", {{"id", course()}}).is_null());
    // Pilates is still there after both deletes.
    EXPECT_EQ(int_of("SELECT count(*) FROM crm_courses"), 1);
}

// The list is asked for 2024-06-01. The series of yoga cover the edges of the window, the order of
// schedules and the kinds left out.
TEST_F(CatalogTest, CourseListSchedulesTheComingYear) {
    const auto sala = room("Sala");
    const auto yoga = course({{"name", "yoga"}});
    const auto boxe = course({{"name", "Boxe"}});
    const auto closed = course({{"name", "Archiviato"}, {"archived", true}});
    const auto late = lesson(yoga, "2025-06-02");  // today + 366
    lesson(yoga, "2025-06-03");                    // today + 367: not listed
    lesson(yoga, "2024-01-01", "daily", ", until_date", ", '2024-05-31'");  // ended yesterday
    const auto skipped = lesson(yoga, "2024-06-10");  // its only date skipped: still listed
    exec(
        fmt::format("INSERT INTO agenda_exceptions (series_id, original_date, action) VALUES "
                    "({}, '2024-06-10', 'skip')",
                    skipped));
    // Begun long before today but without an end, so it still has dates ahead.
    const auto weekly =
        lesson(yoga, "2024-01-01", "weekly", ", room_id", fmt::format(", {}", sala));
    const auto early = lesson(yoga, "2024-06-05");
    // The start times are changed afterwards, since the helper writes 09:00. That leaves one
    // series without a time, one at 07:00 and two tied at 09:00.
    exec(fmt::format("UPDATE agenda_series SET start_time = NULL WHERE id = {}", weekly));
    exec(fmt::format("UPDATE agenda_series SET start_time = '07:00' WHERE id = {}", early));
    // Its date is inside the window and it belongs to yoga, yet it must not appear: schedules are
    // made of lessons.
    exec(
        fmt::format("INSERT INTO agenda_series (kind, title, start_date, all_day, freq, "
                    "created_at, course_id) VALUES ('generic', 'Nota', '2024-06-05', 1, 'none', "
                    "'x', {})",
                    yoga));
    lesson(closed, "2024-06-05");

    const Json list = ok("crm_course_list", {{"today", "2024-06-01"}});
    // The archived course is missing although it has a lesson in the window.
    ASSERT_EQ(list.size(), 2u);
    // Boxe was created second and comes first, by name.
    EXPECT_EQ(list[0]["id"], boxe);
    // A course without lessons has an empty array, not null.
    EXPECT_EQ(list[0]["schedules"], Json::array());
    EXPECT_EQ(list[1]["id"], yoga);
    V ids;
    for (const auto& s : list[1]["schedules"]) ids.push_back(s["seriesId"].dump());
    // No start time first, then by time, ties by series id.
    EXPECT_EQ(ids, (V{std::to_string(weekly), std::to_string(early), std::to_string(late),
                      std::to_string(skipped)}));
    const Json& w = list[1]["schedules"][0];
    // The schedule describes the series, not its next date: startDate stays 2024-01-01. The
    // weekday is turned into an array, the room's name is looked up, and the places are those of
    // the lesson.
    EXPECT_EQ(w, Json({{"seriesId", weekly},
                       {"freq", "weekly"},
                       {"byWeekday", {"MO"}},
                       {"startDate", "2024-01-01"},
                       {"untilDate", nullptr},
                       {"startTime", nullptr},
                       {"durationMin", 60},
                       {"roomId", sala},
                       {"roomName", "Sala"},
                       {"instructorId", nullptr},
                       {"instructorName", nullptr},
                       {"capacity", 10}}));

    // Without `today` the date of `now` is used; archived courses only when asked for.
    EXPECT_EQ(ok("crm_course_list", Json::object(), "2024-06-01T23:00:00Z"), list);
    const Json all = ok("crm_course_list", {{"includeArchived", true}, {"today", "2024-06-01"}});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["name"], "Archiviato");
    // With the flag set, an archived course brings its schedules like the others.
    EXPECT_EQ(all[0]["schedules"].size(), 1u);
    // Month and day need two digits; the fault has its own code instead of the one for invalid
    // input.
    EXPECT_EQ(err("crm_course_list", {{"today", "2024-6-1"}}).code, "crm/invalid-date");

    // A stored interval with no meaning reads as 1 (crm/stored.hpp): the list answers as before.
    exec("UPDATE agenda_series SET freq = 'daily', interval = 0 WHERE kind = 'generic'");
    // The changed row is the generic one, which the list does not show, so it is enough that the
    // call succeeds.
    EXPECT_TRUE(call("crm_course_list", {{"today", "2024-06-01"}}));
    // Now a row that is shown: the whole list must equal the earlier one.
    exec(fmt::format("UPDATE agenda_series SET interval = 0 WHERE id = {}", early));
    EXPECT_EQ(ok("crm_course_list", {{"today", "2024-06-01"}}), list);
}

}  // namespace
