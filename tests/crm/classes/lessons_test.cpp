// Lessons resolved one at a time (moves, skips, done marks, overrides, counts, labels, the past
// flag), the lesson detail with its bookings in display order, and the clashes of a proposed
// lesson series; through the crm dispatcher on a real database file.

#include "crm/classes/lessons.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bookings_fixture.hpp"

namespace {

using bookings_fixture::Json;
using bookings_fixture::TODAY;

class LessonsTest : public bookings_fixture::Gym {
  protected:
    Json get(std::int64_t series_id, std::string_view date, std::string_view today = TODAY) const {
        return ok("crm_lesson_get",
                  Json{{"seriesId", series_id}, {"occurrenceDate", date}, {"today", today}});
    }
    std::string get_refused(std::int64_t series_id, std::string_view date) const {
        return refusal("crm_lesson_get",
                       Json{{"seriesId", series_id}, {"occurrenceDate", date}, {"today", TODAY}});
    }
};

TEST_F(LessonsTest, AMovedLessonKeepsItsIdentityAndBookings) {
    const auto r1 = room("Sala 1");
    const auto r2 = room("Sala 2");
    const auto coach = instructor("Marco");
    const auto s = series(Json{{"roomId", r1}, {"instructorId", coach}, {"notes", "tappetino"}});
    const auto m = person("Rossi");
    book(s, "2030-03-11", m);
    move(s, "2030-03-11", ", date, start_time, duration_min, title, room_id, capacity",
         ", '2030-03-13', '18:30', 45, 'Pilates serale', " + std::to_string(r2) + ", 4");

    const auto l = get(s, "2030-03-11");
    const Json expected = {{"seriesId", s},
                           {"occurrenceDate", "2030-03-11"},
                           {"date", "2030-03-13"},
                           {"startTime", "18:30"},
                           {"durationMin", 45},
                           {"title", "Pilates serale"},
                           {"notes", "tappetino"},
                           {"color", "#336699"},
                           {"courseName", "Pilates"},
                           {"past", false},
                           {"courseId", course_},
                           {"roomId", r2},
                           {"roomName", "Sala 2"},
                           {"instructorId", coach},
                           {"instructorName", "Marco"},
                           {"capacity", 4},
                           {"booked", 1},
                           {"waiting", 0},
                           {"toNotify", 0}};
    Json without_bookings = l;
    without_bookings.erase("bookings");
    EXPECT_EQ(without_bookings, expected);
    ASSERT_EQ(l["bookings"].size(), 1u);
    EXPECT_EQ(l["bookings"][0]["memberId"], m);
    EXPECT_EQ(l["bookings"][0]["occurrenceDate"], "2030-03-11");
    // The original date holds the lesson even where it moved; the new date holds none.
    EXPECT_EQ(get_refused(s, "2030-03-13"),
              "crm/occurrence-not-found nessuna lezione il 2030-03-13");
    // Past goes by the day it takes place: not yet past the day after its rule date.
    EXPECT_EQ(get(s, "2030-03-11", "2030-03-12")["past"], false);
    EXPECT_EQ(get(s, "2030-03-11", "2030-03-13")["past"], false);  // today is not past
    EXPECT_EQ(get(s, "2030-03-11", "2030-03-14")["past"], true);

    // A move without a date keeps the day but applies the rest; a done mark changes nothing.
    move(s, "2030-03-18", ", start_time, notes", ", '07:00', 'presto'");
    const auto early = get(s, "2030-03-18");
    EXPECT_EQ(early["date"], "2030-03-18");
    EXPECT_EQ(early["startTime"], "07:00");
    EXPECT_EQ(early["durationMin"], 60);
    EXPECT_EQ(early["notes"], "presto");
    EXPECT_EQ(early["roomId"], r1);
    exec(
        fmt::format("INSERT INTO agenda_exceptions (series_id, original_date, action, done_at, "
                    "start_time, date) VALUES ({}, '2030-03-25', 'keep', 'x', '06:00', "
                    "'2030-03-26')",
                    s));
    const auto kept = get(s, "2030-03-25");
    EXPECT_EQ(kept["date"], "2030-03-25");
    EXPECT_EQ(kept["startTime"], "10:00");
    // An override with only a capacity keeps the series' room and instructor.
    move(s, "2030-04-01", ", capacity", ", 2");
    const auto small = get(s, "2030-04-01");
    EXPECT_EQ(small["capacity"], 2);
    EXPECT_EQ(small["roomName"], "Sala 1");
    EXPECT_EQ(small["instructorName"], "Marco");
}

TEST_F(LessonsTest, WhatIsNotALessonIsRefused) {
    const auto s = series();
    skip(s, "2030-03-11");
    EXPECT_EQ(get_refused(s, "2030-03-11"),
              "crm/occurrence-not-found nessuna lezione il 2030-03-11");
    EXPECT_EQ(get_refused(s, "2030-03-12"),
              "crm/occurrence-not-found nessuna lezione il 2030-03-12");
    EXPECT_EQ(get_refused(s, "2030-03-4"),
              "crm/invalid-date data non valida in occurrenceDate: «2030-03-4»");
    EXPECT_EQ(get_refused(999, "2030-03-11"), "crm/series-not-found serie inesistente");
    const auto event = ok("crm_series_create", Json{{"input",
                                                     {{"kind", "gym_event"},
                                                      {"title", "Open day"},
                                                      {"startDate", "2030-03-11"},
                                                      {"allDay", true},
                                                      {"freq", "none"}}}})["id"]
                           .get<std::int64_t>();
    EXPECT_EQ(get_refused(event, "2030-03-11"), "crm/invalid-input l'evento non e' una lezione");
}

TEST_F(LessonsTest, BareLessonsAndUnknownLabels) {
    // Room and instructor ids that name no row (only an import without foreign keys leaves
    // such rows behind).
    exec("PRAGMA foreign_keys = OFF");
    exec(
        "INSERT INTO agenda_series (kind, title, start_date, all_day, freq, created_at, room_id, "
        "instructor_id) VALUES ('lesson', 'Nuda', '2030-03-05', 0, 'none', 'x', 77, 78)");
    exec("PRAGMA foreign_keys = ON");
    const auto l = get(num("SELECT max(id) FROM agenda_series"), "2030-03-05");
    EXPECT_EQ(l["startTime"], "");
    EXPECT_EQ(l["durationMin"], 0);
    EXPECT_EQ(l["color"], nullptr);
    EXPECT_EQ(l["courseName"], "");
    EXPECT_EQ(l["courseId"], 0);
    EXPECT_EQ(l["capacity"], 0);
    EXPECT_EQ(l["roomId"], 77);
    EXPECT_EQ(l["roomName"], nullptr);
    EXPECT_EQ(l["instructorName"], nullptr);
    EXPECT_EQ(l["bookings"], Json::array());
    EXPECT_EQ(l["past"], false);
}

TEST_F(LessonsTest, TheDetailListsSeatHoldersByNameThenTheWaitingList) {
    const auto s = single("2030-03-11", 4);
    const auto esposito = person("Esposito", true, "Anna");
    const auto de_luca = person("de Luca", true, "Zeno");
    const auto rossi = person("Rossi", true, "Anna");
    const auto rossi2 = person("Rossi", true, "Anna");
    const auto ultimo = person("Álvarez", true, "Ugo");
    const auto primo = person("Zanni", true, "Primo");
    const auto secondo = person("Abate", true, "Secondo");
    const auto gone = person("Bassi");
    // Booking order: waiting list last, whatever the names.
    const auto b_rossi2 = book_id(s, "2030-03-11", rossi2);
    book(s, "2030-03-11", esposito);
    const auto b_rossi = book_id(s, "2030-03-11", rossi);
    const auto b_gone = book_id(s, "2030-03-11", gone);
    book(s, "2030-03-11", primo);  // waiting from here on
    book(s, "2030-03-11", ultimo);
    book(s, "2030-03-11", secondo);
    ok("crm_booking_cancel", Json{{"id", b_gone}, {"today", TODAY}});  // primo moves up
    const auto b_de_luca = book_id(s, "2030-03-11", de_luca);          // waits
    (void)b_de_luca;
    ASSERT_TRUE(call("crm_booking_set_no_show",
                     Json{{"id", b_rossi}, {"noShow", true}, {"today", "2030-03-11"}}));
    const auto l = get(s, "2030-03-11");
    // Seats: Esposito, Rossi (id order: b_rossi2 before b_rossi), Zanni; "á" sorts after "z"
    // by bytes once lower-cased, so Álvarez, waiting, is behind anyway.
    EXPECT_EQ(members_of(l["bookings"]), (std::vector<std::int64_t>{esposito, rossi2, rossi, primo,
                                                                    ultimo, secondo, de_luca}));
    EXPECT_EQ(l["bookings"][2]["status"], "no_show");
    EXPECT_LT(b_rossi2, b_rossi);
    EXPECT_EQ(l["booked"], 4);
    EXPECT_EQ(l["waiting"], 3);
    EXPECT_EQ(l["toNotify"], 1);

    // Lower case does not push a name to the end: "de Luca" comes before "Esposito".
    const auto t = single("2030-03-12", 5);
    book(t, "2030-03-12", esposito);
    book(t, "2030-03-12", de_luca);
    book(t, "2030-03-12", ultimo);
    const auto o_upper = person("Özdemir");
    const auto o_lower = person("öberg");
    book(t, "2030-03-12", o_upper);
    book(t, "2030-03-12", o_lower);
    // Bytes of the lower-case forms: "d" < "e" < "á" < "öb" < "öz".
    EXPECT_EQ(members_of(get(t, "2030-03-12")["bookings"]),
              (std::vector<std::int64_t>{de_luca, esposito, ultimo, o_lower, o_upper}));
}

class ConflictsTest : public LessonsTest {
  protected:
    void SetUp() override {
        LessonsTest::SetUp();
        room_ = room("Sala");
        other_room_ = room("Altra");
        coach_ = instructor("Marco");
        existing_ = series(Json{{"roomId", room_}, {"instructorId", coach_}});
    }
    Json proposal(Json extra) const {
        Json input{{"kind", "lesson"}, {"title", "Nuova"},     {"startDate", TODAY},
                   {"allDay", false},  {"startTime", "11:00"}, {"durationMin", 60},
                   {"freq", "weekly"}, {"byWeekday", {"MO"}},  {"courseId", course_},
                   {"capacity", 8}};
        for (auto& [k, v] : extra.items()) input[k] = v;
        return input;
    }
    Json conflicts(Json extra, Json exclude = nullptr, std::string_view today = TODAY) const {
        return ok("crm_lesson_conflicts", Json{{"input", proposal(std::move(extra))},
                                               {"excludeSeriesId", exclude},
                                               {"today", today}});
    }
    std::int64_t room_ = 0;
    std::int64_t other_room_ = 0;
    std::int64_t coach_ = 0;
    std::int64_t existing_ = 0;
};

TEST_F(ConflictsTest, OverlapsInTheSameRoomOrWithTheSameInstructor) {
    EXPECT_EQ(conflicts(Json{{"roomId", room_}}), Json::array());  // 10:00+60 and 11:00 touch
    const auto clash = conflicts(Json{{"roomId", room_}, {"startTime", "10:59"}});
    ASSERT_EQ(clash.size(), 13u);  // every Monday from today to today + 90
    EXPECT_EQ(clash[0], (Json{{"date", "2030-03-04"},
                              {"startTime", "10:00"},
                              {"title", "Pilates"},
                              {"kind", "room"}}));
    EXPECT_EQ(clash[12]["date"], "2030-05-27");
    // Overlapping in another room, without an instructor in common: nothing.
    EXPECT_EQ(conflicts(Json{{"roomId", other_room_}, {"startTime", "09:30"}}), Json::array());
    // Room and instructor both shared: one clash per lesson, as "room".
    const auto both =
        conflicts(Json{{"roomId", room_}, {"instructorId", coach_}, {"startTime", "09:30"}});
    ASSERT_EQ(both.size(), 13u);
    EXPECT_EQ(both[0]["kind"], "room");
    const auto by_instructor =
        conflicts(Json{{"roomId", other_room_}, {"instructorId", coach_}, {"startTime", "09:30"}});
    ASSERT_EQ(by_instructor.size(), 13u);
    EXPECT_EQ(by_instructor[0]["kind"], "instructor");

    // A lesson moved into another room is compared in that room, on its new day and time.
    move(existing_, "2030-03-11", ", date, start_time, room_id",
         ", '2030-03-12', '11:30', " + std::to_string(other_room_));
    const auto moved = conflicts(Json{{"roomId", other_room_},
                                      {"freq", "none"},
                                      {"byWeekday", Json::array()},
                                      {"startDate", "2030-03-12"}});
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0]["startTime"], "11:30");
}

TEST_F(ConflictsTest, TheWindowTheLimitAndTheExcludedSeries) {
    // Nothing beyond today + 90: the Monday 91 days on never clashes, the one 84 days on does.
    EXPECT_EQ(conflicts(Json{{"roomId", room_},
                             {"startTime", "10:30"},
                             {"freq", "none"},
                             {"byWeekday", Json::array()},
                             {"startDate", "2030-06-03"}}),
              Json::array());
    ASSERT_EQ(conflicts(Json{{"roomId", room_},
                             {"startTime", "10:30"},
                             {"freq", "none"},
                             {"byWeekday", Json::array()},
                             {"startDate", "2030-05-27"}})
                  .size(),
              1u);  // day 84

    // At most 20, the first 20 in agenda order.
    series(Json{{"roomId", room_},
                {"freq", "daily"},
                {"byWeekday", Json::array()},
                {"startTime", "12:00"},
                {"title", "Spinning"}});
    const auto many = conflicts(Json{{"roomId", room_},
                                     {"startTime", "10:30"},
                                     {"durationMin", 120},
                                     {"freq", "daily"},
                                     {"byWeekday", Json::array()}});
    ASSERT_EQ(many.size(), 20u);
    EXPECT_EQ(many[0]["title"], "Pilates");
    EXPECT_EQ(many[1]["title"], "Spinning");
    EXPECT_EQ(many[2]["date"], "2030-03-05");
    EXPECT_EQ(many[19]["date"], "2030-03-20");  // 3 Mondays give two each

    // Editing the existing series: its own lessons are never compared.
    EXPECT_EQ(conflicts(Json{{"roomId", room_}, {"startTime", "10:00"}}, existing_), Json::array());
    EXPECT_EQ(conflicts(Json{{"roomId", room_}, {"startTime", "10:00"}})[0]["title"], "Pilates");
}

TEST_F(ConflictsTest, OtherKindsAndInvalidProposals) {
    // Another kind: [] before any check, even when nothing of it would pass.
    EXPECT_EQ(ok("crm_lesson_conflicts", Json{{"input",
                                               {{"kind", "appointment"},
                                                {"title", ""},
                                                {"startDate", "x"},
                                                {"allDay", false},
                                                {"freq", "none"}}},
                                              {"excludeSeriesId", 999},
                                              {"today", TODAY}}),
              Json::array());
    EXPECT_EQ(refusal("crm_lesson_conflicts", Json{{"input", proposal(Json{{"roomId", room_}})},
                                                   {"excludeSeriesId", 999},
                                                   {"today", TODAY}}),
              "crm/series-not-found serie inesistente");
    EXPECT_EQ(refusal("crm_lesson_conflicts",
                      Json{{"input", proposal(Json{{"capacity", 0}})}, {"today", TODAY}}),
              "crm/invalid-input posti fuori dai limiti (1-999)");
    // An archived room is refused for a new series but accepted as the edited series' own.
    ok("crm_room_update", Json{{"id", room_}, {"input", {{"name", "Sala"}, {"archived", true}}}});
    EXPECT_EQ(err("crm_lesson_conflicts",
                  Json{{"input", proposal(Json{{"roomId", room_}})}, {"today", TODAY}})
                  .code,
              "crm/room-archived");
    EXPECT_EQ(conflicts(Json{{"roomId", room_}}, existing_), Json::array());
    EXPECT_EQ(refusal("crm_lesson_conflicts",
                      Json{{"input", proposal(Json::object())}, {"today", "domani"}}),
              "crm/invalid-date data non valida in today: «domani»");
}

}  // namespace
