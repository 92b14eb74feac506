// Bookings through the crm dispatcher on a real database file: seats and the waiting list,
// forcing past the warnings, promotion order, notification, no-shows, cancelling and deleting,
// attendance, archiving a member, and a member's lists of classes.

#include "crm/classes/bookings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bookings_fixture.hpp"

namespace {

using bookings_fixture::CLOCK;
using bookings_fixture::Json;
using bookings_fixture::TODAY;
using Ids = std::vector<std::int64_t>;

// The helpers pass `today` explicitly, so a test can place itself before, on or after a lesson's
// day without touching the clock. Three of them go through `ok` and hand back the bare answer.
// `no_show` returns the whole Result, because its tests look at refusals as closely as at
// successes.
class BookingsTest : public bookings_fixture::Gym {
  protected:
    // The date is the one the series gives the lesson. A moved lesson is still addressed by its
    // original date, as the check test below does.
    Json lesson(std::int64_t series_id, std::string_view date,
                std::string_view today = TODAY) const {
        return ok("crm_lesson_get",
                  Json{{"seriesId", series_id}, {"occurrenceDate", date}, {"today", today}});
    }
    Json to_notify(std::string_view today = TODAY) const {
        return ok("crm_bookings_to_notify", Json{{"today", today}});
    }
    // `today` matters beyond validation: it decides whether the lesson counts as past, and the
    // waiting list of a past lesson stays where it is.
    Json cancel(std::int64_t id, std::string_view today = TODAY) const {
        return ok("crm_booking_cancel", Json{{"id", id}, {"today", today}});
    }
    // With `flag` false this undoes an earlier no-show, so it is accepted only on a booking that
    // currently is one.
    crm::Result<Json> no_show(std::int64_t id, bool flag, std::string_view today) const {
        return call("crm_booking_set_no_show",
                    Json{{"id", id}, {"noShow", flag}, {"today", today}});
    }
};

// Two covered members fill a lesson of capacity 2, and a third without a certificate is followed
// through refusal, forced waiting, promotion and notification. The steps build on each other's
// rows, so their order matters.
TEST_F(BookingsTest, AFullLessonPutsForcedBookingsOnTheWaitingListAndACancellationMovesThemUp) {
    const auto s = single("2030-03-11", 2);
    const auto a = person("Rossi");
    const auto b = person("Bianchi");
    // Passing false creates the member without membership or certificate. By default a person has
    // both, which is why A and B need no force.
    const auto c = person("Verdi", false);
    membership(c, "2030-01-01", "2030-12-31");  // a membership, but no certificate

    const auto first = book(s, "2030-03-11", a);
    EXPECT_EQ(first["status"], "booked");
    EXPECT_EQ(first["forced"], Json::array());
    EXPECT_EQ(first["toNotify"], false);
    EXPECT_EQ(first["createdAt"], CLOCK);
    const auto second = book(s, "2030-03-11", b);

    const Json args{
        {"seriesId", s}, {"occurrenceDate", "2030-03-11"}, {"memberId", c}, {"today", TODAY}};
    // The warning comes first even though no seat is left: C needs force merely to join the
    // waiting list. The message lists the reasons by name.
    EXPECT_EQ(refusal("crm_booking_create", args), "crm/booking-needs-force certificate");
    // Still the rows of A and B: the refused create left nothing behind.
    EXPECT_EQ(num("SELECT count(*) FROM crm_bookings"), 2);
    auto forced = args;
    forced["force"] = true;
    const auto waiting = ok("crm_booking_create", forced);
    EXPECT_EQ(waiting["status"], "waiting");  // force never makes a seat
    EXPECT_EQ(waiting["forced"], Json::array({"certificate"}));
    // A waiting booking already counts as a booking of this lesson, and force overrides the
    // warnings but not this rule.
    EXPECT_EQ(refusal("crm_booking_create", forced),
              "crm/already-booked l'iscritto e' gia' prenotato a questa lezione");

    const auto l = lesson(s, "2030-03-11");
    EXPECT_EQ(l["booked"], 2);
    EXPECT_EQ(l["waiting"], 1);
    // C waits but has not been promoted, so there is no news to pass on yet.
    EXPECT_EQ(to_notify(), Json::array());

    // Cancelling a waiting booking moves nobody; cancelling a seat holder moves C up.
    const auto later = "2030-03-05T09:30:00Z";
    // The last argument sets the clock of this one command. An instant other than CLOCK shows that
    // the cancellation and the promotion it triggers are both stamped with this command's time.
    EXPECT_EQ(
        ok("crm_booking_cancel", Json{{"id", first["id"]}, {"today", TODAY}}, later)["cancelledAt"],
        later);
    const auto promoted = ok("crm_member_bookings", Json{{"memberId", c}, {"today", TODAY}});
    ASSERT_EQ(promoted["upcoming"].size(), 1u);
    EXPECT_EQ(promoted["upcoming"][0]["status"], "booked");
    EXPECT_EQ(promoted["upcoming"][0]["promotedAt"], later);
    EXPECT_EQ(promoted["upcoming"][0]["toNotify"], true);

    const auto told = to_notify();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["id"], waiting["id"]);
    EXPECT_EQ(told[0]["date"], "2030-03-11");
    EXPECT_EQ(told[0]["startTime"], "10:00");
    EXPECT_EQ(told[0]["title"], "Pilates");
    // A lesson without a room still carries the key, with null as its value.
    EXPECT_EQ(told[0]["roomName"], nullptr);

    // Once past, the lesson drops off the list, though nobody was told.
    EXPECT_EQ(to_notify("2030-03-12"), Json::array());

    // Setting the notification time is what clears `toNotify`, so the same call cannot succeed a
    // second time.
    const auto notified = ok("crm_booking_set_notified", Json{{"id", waiting["id"]}});
    EXPECT_EQ(notified["notifiedAt"], CLOCK);
    EXPECT_EQ(notified["toNotify"], false);
    EXPECT_EQ(refusal("crm_booking_set_notified", Json{{"id", waiting["id"]}}),
              "crm/invalid-input non c'e' nessuno da avvisare");
    // B took a seat directly on booking, so there was never a promotion to tell B about.
    EXPECT_EQ(refusal("crm_booking_set_notified", Json{{"id", second["id"]}}),  // not promoted
              "crm/invalid-input non c'e' nessuno da avvisare");
    EXPECT_EQ(to_notify(), Json::array());
    EXPECT_EQ(refusal("crm_booking_cancel", Json{{"id", 999}, {"today", TODAY}}),
              "crm/booking-not-found prenotazione inesistente");
}

// One series is taken through several capacities by direct updates, which by themselves promote
// nobody. Each block relies on the seats left by the one before, so adding or moving a booking
// changes the later results.
TEST_F(BookingsTest, TheWaitingListMovesUpByCreationThenIdIntoTheFreeSeatsOnly) {
    const auto s = single("2030-03-11", 1);
    const auto holder = book_id(s, "2030-03-11", person("Primo"));
    // The clocks run against the ids: w1 has the lowest id of the waiting rows but the latest
    // instant, while w2, w3 and w4 share 08:30. The names would sort differently again (Alfa,
    // Beta, Zeta, Zorro), so neither id nor name alone can produce the expected order.
    const auto w1 = book(s, "2030-03-11", person("Zeta"), TODAY, false, "2030-03-04T09:00:00Z");
    const auto w2 = book(s, "2030-03-11", person("Zorro"), TODAY, false, "2030-03-04T08:30:00Z");
    const auto w3 = book(s, "2030-03-11", person("Alfa"), TODAY, false, "2030-03-04T08:30:00Z");
    const auto w4 = book(s, "2030-03-11", person("Beta"), TODAY, false, "2030-03-04T08:30:00Z");
    for (const auto& w : {w1, w2, w3, w4}) EXPECT_EQ(w["status"], "waiting");

    // The waiting list reads in the order it moves up: created_at, then id.
    const auto member = [](const Json& b) { return b["memberId"].get<std::int64_t>(); };
    // The seat holder comes first, then the waiting rows. Only the holder's booking id was kept,
    // so the member id is read back from the table.
    EXPECT_EQ(members_of(lesson(s, "2030-03-11")["bookings"]),
              (Ids{num("SELECT member_id FROM crm_bookings WHERE id = " + std::to_string(holder)),
                   member(w2), member(w3), member(w4), member(w1)}));

    cancel(holder);
    EXPECT_EQ(status(w2["id"]), "booked");  // earliest, lowest id among the equal instants
    EXPECT_EQ(status(w3["id"]), "waiting");

    // Capacity raised to 3: one cancellation fills all three free seats.
    exec(fmt::format("UPDATE agenda_series SET capacity = 3 WHERE id = {}", s));
    // Cancelling w2 leaves no seat held, so 3 - 0 = 3 seats are free and w3, w4 and w1 all move up
    // in one go.
    cancel(w2["id"]);
    EXPECT_EQ(status(w3["id"]), "booked");
    EXPECT_EQ(status(w4["id"]), "booked");
    EXPECT_EQ(status(w1["id"]), "booked");

    // Capacity lowered below the seats held: nobody moves down, nobody up until below it.
    const auto w5 = book(s, "2030-03-11", person("Gamma"));
    // With w5 waiting behind three held seats, cancelling w3 leaves w4 and w1: 2 held against a
    // capacity of 1. That is still no free seat, so w5 stays and w4 keeps its place.
    exec(fmt::format("UPDATE agenda_series SET capacity = 1 WHERE id = {}", s));
    cancel(w3["id"]);
    EXPECT_EQ(status(w4["id"]), "booked");
    EXPECT_EQ(status(w5["id"]), "waiting");

    // Seats freed without a promotion (capacity raised directly): cancelling a waiting booking
    // still moves nobody up.
    const auto w6 = book(s, "2030-03-11", person("Delta"));
    // Now 2 of 5 seats are held and three are free, yet nothing happens when w6 goes. Promotion is
    // triggered by giving up a seat, not by seats being free.
    exec(fmt::format("UPDATE agenda_series SET capacity = 5 WHERE id = {}", s));
    cancel(w6["id"]);
    EXPECT_EQ(status(w5["id"]), "waiting");

    // Capacity 0: every booking waits and nobody ever moves up.
    exec(
        "INSERT INTO agenda_series (kind, title, start_date, all_day, start_time, duration_min, "
        "freq, created_at, capacity) VALUES ('lesson', 'Zero', '2030-03-12', 0, '10:00', 60, "
        "'none', 'x', 0)");
    // The row was inserted by plain SQL, which returns no id, so the newest series is looked up
    // instead.
    const auto zero = num("SELECT max(id) FROM agenda_series");
    const auto z1 = book(zero, "2030-03-12", person("Uno"));
    const auto z2 = book(zero, "2030-03-12", person("Due"));
    EXPECT_EQ(z1["status"], "waiting");
    cancel(z1["id"]);
    EXPECT_EQ(status(z2["id"]), "waiting");
}

// Each case gives a fresh member some cover and compares the reasons for the lesson of 2030-03-11.
// The dates sit right at the edges of that day, not of TODAY, so a check against the wrong day
// shows up.
TEST_F(BookingsTest, CheckFindsTheReasonsOnTheLessonsEffectiveDate) {
    const auto s = series();
    // `name` serves as the member's surname and as the label on failure. `setup` receives the new
    // member's id. `reasons` is the exact answer, order included.
    struct Case {
        const char* name;
        std::function<void(std::int64_t)> setup;
        Json reasons;
    };
    const std::vector<Case> cases = {
        {"certificate expiring on the day",
         [&](std::int64_t m) {
             // The expiry date itself is still covered: a certificate valid until 2030-03-11 is
             // good for a lesson on that day.
             membership(m, "2030-01-01", "2030-12-31");
             certificate(m, "2030-03-11");
         },
         Json::array()},
        {"certificate expired the day before",
         [&](std::int64_t m) {
             // One day earlier than the case above, and the certificate no longer reaches the
             // lesson.
             membership(m, "2030-01-01", "2030-12-31");
             certificate(m, "2030-03-10");
         },
         Json::array({"certificate"})},
        {"the latest certificate counts",
         [&](std::int64_t m) {
             // The certificate with the later expiry is stored first. Picking the most recently
             // added row would find 2030-01-01 and wrongly report an expired certificate.
             membership(m, "2030-01-01", "2030-12-31");
             certificate(m, "2030-12-31");
             certificate(m, "2030-01-01");
         },
         Json::array()},
        {"suspended that day",
         [&](std::int64_t m) {
             // The membership's own dates include the lesson, so the suspension from 10 to 20
             // March is the sole cause of the reason.
             suspension(membership(m, "2030-01-01", "2030-12-31"), "2030-03-10", "2030-03-20");
             certificate(m, "2031-01-01");
         },
         Json::array({"subscription"})},
        {"open suspension",
         [&](std::int64_t m) {
             // An empty end date means the suspension is still running, so it covers every day
             // from 1 March on, the lesson's included.
             suspension(membership(m, "2030-01-01", "2030-12-31"), "2030-03-01", "");
             certificate(m, "2031-01-01");
         },
         Json::array({"subscription"})},
        {"ended 5 days before, a closed 10-day suspension lengthens it",
         [&](std::int64_t m) {
             // From 1 to 10 February is 10 days, both ends counted. Added to the end date they
             // give 2030-03-06 + 10 = 2030-03-16, which takes in the lesson on 11 March.
             suspension(membership(m, "2030-01-01", "2030-03-06"), "2030-02-01", "2030-02-10");
             certificate(m, "2031-01-01");
         },
         Json::array()},
        {"cancelled on the day",
         [&](std::int64_t m) {
             // The two last arguments append a column and its value to the insert. A membership
             // cancelled on the lesson's day no longer covers that day.
             membership(m, "2030-01-01", "2030-12-31", ", cancelled_on", ", '2030-03-11'");
             certificate(m, "2031-01-01");
         },
         Json::array({"subscription"})},
        {"starts the day after",
         [&](std::int64_t m) {
             // The first day is 12 March, so on the 11th the membership has not begun. Having a
             // membership on file is not enough.
             membership(m, "2030-03-12", "2030-12-31");
             certificate(m, "2031-01-01");
         },
         Json::array({"subscription"})},
        {"exhausted pass",
         [&](std::int64_t m) {
             // The single entry is used up by the visit registered below, and the answer is still
             // empty: entries left on a pass are not among the warnings.
             membership(m, "2030-01-01", "2030-12-31", ", entries_total", ", 1");
             certificate(m, "2031-01-01");
             ok("crm_visit_register",
                Json{{"memberId", m}, {"source", "reception"}, {"at", "2030-03-01T10:00:00"}});
         },
         Json::array()},
        {"nothing", [](std::int64_t) {}, Json::array({"subscription", "certificate"})},
    };
    for (const auto& c : cases) {
        // A new member for every case, so the memberships and certificates of one never count for
        // another.
        const auto m = person(c.name, false);
        c.setup(m);
        const Json args{{"seriesId", s},
                        {"occurrenceDate", "2030-03-11"},
                        {"memberId", m},
                        {"today", TODAY},
                        {"force", true}};  // force plays no part in check
        // The extra parentheses around the expected value are needed: the preprocessor does not
        // treat braces as grouping, so the comma inside them would split the macro's arguments.
        EXPECT_EQ(ok("crm_booking_check", args), (Json{{"reasons", c.reasons}})) << c.name;
    }

    // A moved lesson is checked on the day it takes place.
    const auto m = person("Spostato", false);
    // The membership ends on 12 March, between the lesson's original day (11) and the day it is
    // moved to (13). Only a check on the new day gives a reason.
    membership(m, "2030-01-01", "2030-03-12");
    certificate(m, "2031-01-01");
    move(s, "2030-03-11", ", date", ", '2030-03-13'");
    // The request keeps the original date of 11 March, since that identifies the lesson even after
    // the move.
    EXPECT_EQ(ok("crm_booking_check", Json{{"seriesId", s},
                                           {"occurrenceDate", "2030-03-11"},
                                           {"memberId", m},
                                           {"today", TODAY}})["reasons"],
              Json::array({"subscription"}));

    // Nothing but the warnings: a past lesson, an archived member or a booked one give none.
    const auto covered = person("Coperto");
    // At a today of 10 March the lesson of the 4th is past and the one of the 18th is already
    // booked, and the member is archived for both. Refusing such bookings is left to create; check
    // only looks at membership and certificate.
    book(s, "2030-03-18", covered);
    exec(fmt::format("UPDATE members SET archived_at = 'x' WHERE id = {}", covered));
    for (const auto* date : {"2030-03-04", "2030-03-18"})
        EXPECT_EQ(ok("crm_booking_check", Json{{"seriesId", s},
                                               {"occurrenceDate", date},
                                               {"memberId", covered},
                                               {"today", "2030-03-10"}})["reasons"],
                  Json::array())
            << date;

    const auto none = person("Niente", false);
    // With several reasons the message joins them with commas, subscription before certificate.
    EXPECT_EQ(refusal("crm_booking_create", Json{{"seriesId", s},
                                                 {"occurrenceDate", "2030-03-18"},
                                                 {"memberId", none},
                                                 {"today", TODAY}}),
              "crm/booking-needs-force subscription,certificate");
    const auto forced = book(s, "2030-03-18", none, TODAY, true);
    EXPECT_EQ(forced["forced"], Json::array({"subscription", "certificate"}));
    // The column holds the overridden reasons as one comma-separated text, while the command's
    // answer gives the same reasons as an array.
    EXPECT_EQ(text(fmt::format("SELECT forced FROM crm_bookings WHERE id = {}",
                               forced["id"].get<std::int64_t>())),
              "subscription,certificate");
    // Force with nothing to override records nothing.
    const auto plain = book(s, "2030-03-25", person("Pulito"), TODAY, true);
    // `forced` records the warnings that were actually overridden, not that the flag was sent: an
    // empty array in the answer, and no value in the column.
    EXPECT_EQ(plain["forced"], Json::array());
    EXPECT_EQ(text(fmt::format("SELECT forced FROM crm_bookings WHERE id = {}",
                               plain["id"].get<std::int64_t>())),
              "<none>");

    const Json bad{
        {"seriesId", s}, {"occurrenceDate", "2030-03-11"}, {"memberId", 999}, {"today", TODAY}};
    // An unknown member is refused by check as well as by create, unlike the archived or already
    // booked member above.
    EXPECT_EQ(refusal("crm_booking_check", bad), "crm/member-not-found iscritto inesistente");
    EXPECT_EQ(refusal("crm_booking_create", bad), "crm/member-not-found iscritto inesistente");
}

// The shared arguments set today to 2030-03-12, the day after a lesson of the weekly series, so 11
// March is past and 18 March is still to come.
TEST_F(BookingsTest, CreateRefusesPastLessonsArchivedMembersAndMissingLessons) {
    const auto s = series();
    const auto m = person("Rossi");
    const auto args = [&](std::string_view date, std::int64_t member) {
        return Json{{"seriesId", s},
                    {"occurrenceDate", date},
                    {"memberId", member},
                    {"today", "2030-03-12"}};
    };
    EXPECT_EQ(refusal("crm_booking_create", args("2030-03-11", m)),
              "crm/lesson-past la lezione e' gia' passata");
    // A lesson becomes past only on the following day, so on its own day it can still be booked.
    EXPECT_EQ(book(s, "2030-03-11", m, "2030-03-11")["status"], "booked");  // its own day
    // The date is valid but falls between two weekly lessons. That is a different error from a
    // date that cannot be read.
    EXPECT_EQ(refusal("crm_booking_create", args("2030-03-12", m)),
              "crm/occurrence-not-found nessuna lezione il 2030-03-12");
    // The month lacks its leading zero. Dates must be fully padded, and the message names the
    // field and repeats the value.
    EXPECT_EQ(refusal("crm_booking_create", args("2030-3-18", m)),
              "crm/invalid-date data non valida in occurrenceDate: «2030-3-18»");
    const auto archived = person("Archiviato");
    exec(fmt::format("UPDATE members SET archived_at = 'x' WHERE id = {}", archived));
    EXPECT_EQ(refusal("crm_booking_create", args("2030-03-18", archived)),
              "crm/member-archived l'iscritto e' archiviato");
    EXPECT_EQ(refusal("crm_booking_create", Json{{"seriesId", 999},
                                                 {"occurrenceDate", "2030-03-18"},
                                                 {"memberId", m},
                                                 {"today", TODAY}}),
              "crm/series-not-found serie inesistente");

    // After a cancellation the member books again: a second row.
    const auto id = book_id(s, "2030-03-18", m);
    // Only live bookings block a new one. The cancelled row is kept as history, so the count below
    // finds two rows for one member and one lesson.
    cancel(id);
    EXPECT_EQ(book(s, "2030-03-18", m)["status"], "booked");
    EXPECT_EQ(num(fmt::format("SELECT count(*) FROM crm_bookings WHERE series_id = {} AND "
                              "occurrence_date = '2030-03-18'",
                              s)),
              2);
}

// Capacity 1 with one member waiting makes every seat visible: if the seat were ever released, the
// waiting booking would turn into a booked one.
TEST_F(BookingsTest, NoShowsKeepTheirSeatUntilDeletedAndOnlyFromTheLessonsDay) {
    const auto s = single("2030-03-11", 1);
    const auto seat = book_id(s, "2030-03-11", person("Rossi"), "2030-03-10");
    const auto wait = book_id(s, "2030-03-11", person("Bianchi"), "2030-03-10");

    // One day too early: a member cannot have missed a lesson that has not taken place.
    auto r = no_show(seat, true, "2030-03-10");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code + " " + r.error().message,
              "crm/lesson-future la lezione non c'e' ancora stata");
    // Clearing the mark needs a booking that is marked, and this one is simply booked.
    r = no_show(seat, false, "2030-03-11");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "stato della prenotazione non adatto");
    // A waiting booking holds no seat, so it cannot become a no-show either.
    r = no_show(wait, true, "2030-03-11");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "stato della prenotazione non adatto");

    r = no_show(seat, true, "2030-03-11");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["status"], "no_show");
    EXPECT_EQ(status(wait), "waiting");  // the no-show keeps the seat
    const auto detail =
        ok("crm_lesson_get",
           Json{{"seriesId", s}, {"occurrenceDate", "2030-03-11"}, {"today", "2030-03-11"}});
    // The seat count includes no-shows, in line with the waiting list not moving.
    EXPECT_EQ(detail["booked"], 1);
    // A no-show must first be set back to booked before it can be cancelled; otherwise the way to
    // free its seat is to delete it.
    EXPECT_EQ(refusal("crm_booking_cancel", Json{{"id", seat}, {"today", "2030-03-11"}}),
              "crm/invalid-input questa prenotazione non si puo' disdire");

    // Back and forth, also days later.
    ASSERT_TRUE(no_show(seat, false, "2030-03-20"));
    EXPECT_EQ(status(seat), "booked");
    ASSERT_TRUE(no_show(seat, true, "2030-03-20"));

    // Deleting the no-show on the lesson's own day frees its seat.
    EXPECT_EQ(ok("crm_booking_delete", Json{{"id", seat}, {"today", "2030-03-11"}}), nullptr);
    EXPECT_EQ(status(wait), "booked");
    EXPECT_EQ(num("SELECT count(*) FROM crm_bookings"), 1);
    EXPECT_EQ(refusal("crm_booking_delete", Json{{"id", seat}}),
              "crm/booking-not-found prenotazione inesistente");
}

// The bookings are made with a today of 10 March, since create refuses past lessons. The changes
// that follow mostly look back from the 12th.
TEST_F(BookingsTest, PastLessonsNeverMoveTheirWaitingList) {
    const auto s = single("2030-03-11", 1);
    const auto seat = book_id(s, "2030-03-11", person("Rossi"), "2030-03-10");
    const auto wait = book_id(s, "2030-03-11", person("Bianchi"), "2030-03-10");
    EXPECT_EQ(cancel(seat, "2030-03-12")["status"], "cancelled");  // a past lesson can be
    EXPECT_EQ(status(wait), "waiting");

    // The cancelled seat stayed free, and this booking takes it directly, although Bianchi has
    // been waiting longer. Booking looks at free seats, not at who is in line.
    const auto again = book_id(s, "2030-03-11", person("Verdi"), "2030-03-10");  // on the seat
    EXPECT_EQ(status(again), "booked");
    // crm_booking_delete without today: the date part of now, 2030-03-12, makes it past.
    ok("crm_booking_delete", Json{{"id", again}}, "2030-03-12T07:00:00Z");
    EXPECT_EQ(status(wait), "waiting");
    // The date part of this clock is 2030-03-11, so the lesson is not past, and the seat is free
    // by now. What keeps Bianchi waiting is that the deleted row was already cancelled.
    ok("crm_booking_delete",
       Json{{"id", num("SELECT max(id) FROM crm_bookings WHERE status = "
                       "'cancelled'")}},
       "2030-03-11T23:00:00Z");  // a cancelled row holds no seat: nobody moves
    EXPECT_EQ(status(wait), "waiting");
}

// The mark is derived from registered visits and worked out again on each change of status, so it
// can disappear and come back. The setting has to be switched on before the visits and bookings
// for this to happen.
TEST_F(BookingsTest, BookingChangesRecomputeAttendanceWhenMarkingIsOn) {
    ok("crm_settings_set",
       Json{{"settings", {{"enrollmentFeeCents", 0}, {"checkinAttendanceEnabled", true}}},
            {"today", TODAY}});
    const auto s = single(TODAY, 1);
    const auto m = person("Rossi");
    ok("crm_visit_register",
       Json{{"memberId", m}, {"source", "reception"}, {"at", "2030-03-04T09:45:00"}});
    // The visit at 09:45 was registered before the booking existed. Creating the booking looks
    // back for it and fills in the mark at once.
    const auto b = book(s, TODAY, m);
    EXPECT_EQ(b["attendedAt"], "2030-03-04T09:45:00");

    auto r = no_show(b["id"], true, TODAY);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["attendedAt"], nullptr);
    // Undoing the no-show brings back the same instant, found again from the visit, because the
    // no-show had cleared it.
    r = no_show(b["id"], false, TODAY);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["attendedAt"], "2030-03-04T09:45:00");

    // A promotion marks the promoted member, a cancellation clears the mark.
    const auto w = person("Bianchi");
    ok("crm_visit_register",
       Json{{"memberId", w}, {"source", "reception"}, {"at", "2030-03-04T10:15:00"}});
    // Bianchi has a visit too, but a waiting booking gets no attendance mark.
    const auto waiting = book(s, TODAY, w);
    EXPECT_EQ(waiting["attendedAt"], nullptr);
    EXPECT_EQ(cancel(b["id"])["attendedAt"], nullptr);
    // The cancel command answers with the cancelled booking, so the promoted one is read from the
    // table. It now carries its own visit's time, 10:15.
    EXPECT_EQ(text(fmt::format("SELECT attended_at FROM crm_bookings WHERE id = {}",
                               waiting["id"].get<std::int64_t>())),
              "2030-03-04T10:15:00");
}

// Member m holds the single seat on four dates and another member waits behind on three of them.
// Archiving should touch the dates from today on and leave the earlier one alone.
TEST_F(BookingsTest, ArchivingCancelsTodaysAndLaterBookingsAndRefillsTheirSeats) {
    const auto weekly = series(Json{{"capacity", 1}, {"startDate", "2030-02-25"}});
    const auto m = person("Rossi");
    const auto other = person("Verdi");
    // Last week's and today's lesson, next week's, and one whose date is later skipped.
    const auto last_week = book_id(weekly, "2030-02-25", m, "2030-02-20");
    const auto today = book_id(weekly, "2030-03-04", m);
    const auto next = book_id(weekly, "2030-03-11", m);
    const auto skipped = book_id(weekly, "2030-03-18", m);
    const auto behind_today = book_id(weekly, "2030-03-04", other);
    const auto behind_next = book_id(weekly, "2030-03-11", other);
    const auto behind_last_week = book_id(weekly, "2030-02-25", other, "2030-02-20");
    // The date is skipped after the booking was made, so a live booking remains for a lesson that
    // no longer takes place.
    skip(weekly, "2030-03-18");
    // Today's no-show in another lesson stays as it is.
    const auto evening = single(TODAY, 5, "19:00");
    const auto absent = book_id(evening, TODAY, m);
    ASSERT_TRUE(no_show(absent, true, TODAY));

    const auto member = ok("crm_member_archive", Json{{"id", m}, {"today", TODAY}});
    EXPECT_EQ(member["archivedAt"], CLOCK);
    // The answer counts today's and next week's lesson (the skipped one is no longer listed
    // anywhere) and names who took the two seats, as lines.
    EXPECT_EQ(member["cancelledBookings"], 2);
    ASSERT_EQ(member["promoted"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(member["promoted"][i]["memberName"], "Verdi Anna");
        EXPECT_EQ(member["promoted"][i]["toNotify"], true);
    }
    // The promotions come in date order, one line per booking, even though both belong to the same
    // member.
    EXPECT_EQ(member["promoted"][0]["id"], behind_today);
    EXPECT_EQ(member["promoted"][0]["date"], TODAY);
    EXPECT_EQ(member["promoted"][1]["id"], behind_next);
    EXPECT_EQ(member["promoted"][1]["date"], "2030-03-11");
    EXPECT_EQ(status(last_week), "booked");
    EXPECT_EQ(status(today), "cancelled");
    EXPECT_EQ(status(next), "cancelled");
    EXPECT_EQ(status(skipped), "cancelled");
    EXPECT_EQ(status(absent), "no_show");
    EXPECT_EQ(status(behind_today), "booked");
    EXPECT_EQ(status(behind_next), "booked");
    // Last week's booking was not cancelled, so no seat came free there and the waiting row stays.
    EXPECT_EQ(status(behind_last_week), "waiting");
    // The uncounted row on the skipped date carries the archive's own time, so it was cancelled by
    // the same command.
    EXPECT_EQ(text(fmt::format("SELECT cancelled_at FROM crm_bookings WHERE id = {}", skipped)),
              CLOCK);
}

// A lesson of capacity 3 holding 4 seats (its capacity lowered after the bookings) with two
// waiting: archiving one seat holder frees no seat, and the answer says nobody moved up; a member
// who only waited frees none either.
TEST_F(BookingsTest, ArchivingASeatHolderOfALessonOverItsCapacityMovesNobodyUpAndSaysSo) {
    // The lesson starts with capacity 4 so that all four members get seats; it is lowered only
    // afterwards.
    const auto s = single("2030-03-11", 4);
    const auto rossi = person("Rossi");
    const auto held = book_id(s, "2030-03-11", rossi);
    for (const char* name : {"Bianchi", "Verdi", "Neri"}) book_id(s, "2030-03-11", person(name));
    exec(fmt::format("UPDATE agenda_series SET capacity = 3 WHERE id = {}", s));
    const auto w1 = book_id(s, "2030-03-11", person("Gialli"));
    const auto waiter = person("Viola");
    const auto w2 = book_id(s, "2030-03-11", waiter);

    // Of 4 seats held, one goes and 3 remain against a capacity of 3, so nothing is free for the
    // two waiting members. The cancellation is counted all the same.
    const auto archived = ok("crm_member_archive", Json{{"id", rossi}, {"today", TODAY}});
    EXPECT_EQ(archived["cancelledBookings"], 1);
    EXPECT_EQ(archived["promoted"], Json::array());
    EXPECT_EQ(status(held), "cancelled");
    EXPECT_EQ(status(w1), "waiting");
    EXPECT_EQ(status(w2), "waiting");

    const auto waited = ok("crm_member_archive", Json{{"id", waiter}, {"today", TODAY}});
    EXPECT_EQ(waited["cancelledBookings"], 1);
    EXPECT_EQ(waited["promoted"], Json::array());
    EXPECT_EQ(status(w1), "waiting");

    // Without bookings to come, the answer says so with a count of none.
    const auto idle = ok("crm_member_archive", Json{{"id", person("Blu")}, {"today", TODAY}});
    EXPECT_EQ(idle["cancelledBookings"], 0);
    EXPECT_EQ(idle["promoted"], Json::array());
}

// Archiving and cancelling the member's bookings succeed or fail together. The trigger breaks the
// second part to show that the first is undone.
TEST_F(BookingsTest, AFailedArchiveLeavesTheMemberActive) {
    const auto m = person("Rossi");
    const auto s = series();
    book(s, "2030-03-11", m);
    // A booking that cannot be cancelled fails the archive, and nothing of it stays.
    exec(
        "CREATE TEMP TRIGGER no_cancel BEFORE UPDATE OF status ON crm_bookings "
        "BEGIN SELECT RAISE(ABORT, 'no'); END");
    // A temporary trigger exists only on the connection that created it, so this works because the
    // commands run on the same connection as `exec`. The aborted update surfaces as a constraint
    // error.
    EXPECT_EQ(err("crm_member_archive", Json{{"id", m}, {"today", TODAY}}).code, "db/constraint");
    EXPECT_EQ(text(fmt::format("SELECT archived_at FROM members WHERE id = {}", m)), "<none>");
    // The trigger must go before the next archive, which has the same booking to cancel and would
    // fail again.
    exec("DROP TRIGGER no_cancel");
    // A stored interval with no meaning reads as 1 (crm/stored.hpp): the lookup and the archive
    // go on.
    exec(fmt::format("UPDATE agenda_series SET interval = 0 WHERE id = {}", s));
    EXPECT_TRUE(call("crm_member_archive", Json{{"id", m}, {"today", TODAY}}));
}

// Each list holds at most 20 entries: upcoming lessons from the nearest on, past ones from the
// latest back. Far more are booked than fit, and in the opposite order to the dates, so cutting
// before sorting would keep the wrong ones.
TEST_F(BookingsTest, AMembersClassesAreSplitSortedAndCutAfterSorting) {
    // The empty weekday list goes with the daily frequency, giving a lesson on every date from 1
    // January.
    const auto daily = series(Json{{"freq", "daily"},
                                   {"byWeekday", Json::array()},
                                   {"startDate", "2030-01-01"},
                                   {"capacity", 5}});
    const auto other = series(Json{{"freq", "daily"},
                                   {"byWeekday", Json::array()},
                                   {"startDate", "2030-01-01"},
                                   {"title", "Yoga"}});
    const auto m = person("Rossi");
    const auto day = [](int month, int d) { return fmt::format("2030-{:02}-{:02}", month, d); };
    // The same date and time in two series, the older booking in `other`.
    book(other, day(1, 25), m, "2030-01-01");
    // 25 lessons in January and 25 in February, booked latest first.
    for (int d = 25; d >= 1; --d) book(daily, day(1, d), m, "2030-01-01");
    // Rows run from 25 down to 1 February. Taking the first ones as stored would keep the end of
    // the month instead of its beginning.
    for (int d = 25; d >= 1; --d) book(daily, day(2, d), m, "2030-01-01");
    // Today's lesson, and three rows that never show: cancelled, a vanished lesson, skipped.
    book(daily, day(1, 28), m, "2030-01-01");
    cancel(book_id(daily, day(3, 1), m, "2030-01-01"), "2030-01-01");
    book(daily, day(3, 2), m, "2030-01-01");
    skip(daily, day(3, 2));
    const auto gone = single("2030-03-05", 5);
    book(gone, "2030-03-05", m, "2030-01-01");
    // Moving the start of the one-off series by a day leaves the booking pointing at a date on
    // which it has no lesson any more.
    exec(fmt::format("UPDATE agenda_series SET start_date = '2030-03-06' WHERE id = {}", gone));

    const auto lists = ok("crm_member_bookings", Json{{"memberId", m}, {"today", "2030-01-28"}});
    std::vector<std::string> upcoming;
    for (const auto& l : lists["upcoming"]) upcoming.push_back(l["date"]);
    // Today's lesson counts as upcoming and takes one place, leaving 20 - 1 = 19 for February, so
    // the list ends at the 19th.
    std::vector<std::string> expected{day(1, 28)};
    for (int d = 1; d <= 19; ++d) expected.push_back(day(2, d));
    EXPECT_EQ(upcoming, expected);

    std::vector<std::string> past;
    for (const auto& l : lists["past"])
        past.push_back(l["date"].get<std::string>() + " " + l["title"].get<std::string>());
    // Two entries share 25 January at the same time. Yoga comes first: its booking is older,
    // although its series was created later. The 24th down to the 7th add 18 more, making 20.
    expected = {day(1, 25) + " Yoga", day(1, 25) + " Pilates"};
    for (int d = 24; d >= 7; --d) expected.push_back(day(1, d) + " Pilates");
    EXPECT_EQ(past, expected);
    EXPECT_EQ(lists["upcoming"][0]["startTime"], "10:00");  // today, after 10:00 or not

    // Waiting and no-show rows are listed too.
    const auto full = single("2030-02-27", 1, "07:00");
    // Someone else takes the only seat, so that the member's own booking has to wait.
    book(full, "2030-02-27", person("Primo"), "2030-01-01");
    EXPECT_EQ(book(full, "2030-02-27", m, "2030-01-01")["status"], "waiting");
    const auto fresh = person("Nuovo");
    const auto absent = book_id(daily, day(1, 28), fresh, "2030-01-01");
    ASSERT_TRUE(no_show(absent, true, "2030-01-28"));
    // A no-show on today's lesson stays among the upcoming ones: the split goes by date, not by
    // status.
    EXPECT_EQ(ok("crm_member_bookings",
                 Json{{"memberId", fresh}, {"today", "2030-01-28"}})["upcoming"][0]["status"],
              "no_show");
    const auto with_waiting =
        ok("crm_member_bookings", Json{{"memberId", m}, {"today", "2030-02-20"}});
    EXPECT_EQ(with_waiting["upcoming"][6]["status"], "waiting");  // 02-20 ... 02-25, then 02-27
    EXPECT_EQ(with_waiting["upcoming"][6]["date"], "2030-02-27");

    EXPECT_EQ(refusal("crm_member_bookings", Json{{"memberId", 999}, {"today", TODAY}}),
              "crm/member-not-found iscritto inesistente");
}

// Changing a series can leave bookings behind whose lesson no longer exists. These must stay
// possible to cancel and delete, and promotion must treat the missing lesson as nothing to do.
TEST_F(BookingsTest, OperationsOnBookingsWhoseLessonIsGone) {
    namespace bookings = crm::classes::bookings;
    const auto s = single("2030-03-11", 1);
    const auto seat = book_id(s, "2030-03-11", person("Rossi"));
    const auto wait = book_id(s, "2030-03-11", person("Bianchi"));
    // The series now takes place on 12 March, so both bookings of the 11th are orphaned while
    // their rows remain.
    exec(fmt::format("UPDATE agenda_series SET start_date = '2030-03-12' WHERE id = {}", s));
    const auto today = *crm::Date::parse(TODAY);

    // Promotion is quietly skipped; a vanished lesson is not an error here.
    EXPECT_TRUE(bookings::promote(conn(), s, "2030-03-11", today, CLOCK));
    // Even an unknown series counts as success. Only a date that cannot be read, as in the next
    // check, is an error.
    EXPECT_TRUE(bookings::promote(conn(), 999, "2030-03-11", today, CLOCK));
    EXPECT_EQ(bookings::promote(conn(), s, "11/03/2030", today, CLOCK).error().code,
              "crm/invalid-date");
    // Deleting the seat holder promotes nobody; cancelling still works.
    EXPECT_EQ(ok("crm_booking_delete", Json{{"id", seat}, {"today", TODAY}}), nullptr);
    // The seat is gone from the table, but without a lesson there is no capacity to fill, so the
    // waiting row keeps its status.
    EXPECT_EQ(status(wait), "waiting");
    EXPECT_EQ(cancel(wait)["status"], "cancelled");

    // cancel_row marks any status and does nothing else.
    const auto s2 = single("2030-03-11", 1);
    const auto held = book_id(s2, "2030-03-11", person("Verdi"));
    const auto behind = book_id(s2, "2030-03-11", person("Neri"));
    ASSERT_TRUE(no_show(held, true, "2030-03-11"));
    // The held booking is a no-show, which `crm_booking_cancel` would refuse. This lower-level
    // function accepts it and leaves the waiting list alone, so a caller that wants the seat
    // refilled has to call `promote` afterwards.
    EXPECT_TRUE(bookings::cancel_row(conn(), held, "2030-03-11T12:00:00Z"));
    EXPECT_EQ(status(held), "cancelled");
    EXPECT_EQ(status(behind), "waiting");
    EXPECT_TRUE(bookings::promote(conn(), s2, "2030-03-11", today, CLOCK));
    EXPECT_EQ(status(behind), "booked");
}

// The order of keys is part of the output. It is checked with `ordered_json`, which keeps
// insertion order; the default `nlohmann::json` sorts keys and would hide any change.
TEST_F(BookingsTest, RecordsWriteTheirKeysInDeclaredOrder) {
    namespace bookings = crm::classes::bookings;
    namespace lessons = crm::classes::lessons;
    using Ordered = nlohmann::ordered_json;
    // Joins the keys with commas, so a whole record can be compared as one string and a failure
    // shows exactly where the order differs.
    const auto keys = [](const Ordered& j) {
        std::string out;
        for (const auto& [k, v] : j.items()) out += (out.empty() ? "" : ",") + k;
        return out;
    };
    const auto s = single("2030-03-11", 1);
    book(s, "2030-03-11", person("Rossi"));
    const auto today = *crm::Date::parse(TODAY);

    // The functions are called directly so that each record is turned straight into
    // `ordered_json`, in the order its conversion writes the keys.
    auto detail = lessons::lesson_get(conn(), s, "2030-03-11", today);
    ASSERT_TRUE(detail);
    const Ordered d = *detail;
    EXPECT_EQ(keys(d),
              "seriesId,occurrenceDate,date,startTime,durationMin,title,notes,color,courseName,"
              "past,courseId,roomId,roomName,instructorId,instructorName,capacity,booked,waiting,"
              "toNotify,bookings");
    EXPECT_EQ(keys(d["bookings"][0]),
              "id,seriesId,occurrenceDate,memberId,memberName,status,forced,promotedAt,"
              "notifiedAt,toNotify,createdAt,cancelledAt,attendedAt");

    auto lists = bookings::member_bookings(conn(), d["bookings"][0]["memberId"], today);
    ASSERT_TRUE(lists);
    const Ordered m = *lists;
    EXPECT_EQ(keys(m), "upcoming,past,unreadable");
    // A booking in a member's list has the same leading keys as one inside a lesson, followed by
    // four that describe the lesson: date, startTime, title and roomName.
    EXPECT_EQ(keys(m["upcoming"][0]),
              "id,seriesId,occurrenceDate,memberId,memberName,status,forced,promotedAt,"
              "notifiedAt,toNotify,createdAt,cancelledAt,attendedAt,date,startTime,title,"
              "roomName");

    const bookings::CopyResult copied{
        1, 2, {{7, "Rossi Anna", "needsForce", {"subscription"}}, {8, "Neri Ugo", "already", {}}}};
    // The second skipped member has no reasons, and the `reasons` key is then left out rather than
    // written as an empty array.
    EXPECT_EQ(Ordered(copied).dump(),
              R"({"booked":1,"waiting":2,"skipped":[{"memberId":7,"memberName":"Rossi Anna",)"
              R"("reason":"needsForce","reasons":["subscription"]},{"memberId":8,)"
              R"("memberName":"Neri Ugo","reason":"already"}]})");
    EXPECT_EQ(Ordered(lessons::Conflict{"2030-03-11", "10:00", "Pilates", "room"}).dump(),
              R"({"date":"2030-03-11","startTime":"10:00","title":"Pilates","kind":"room"})");
}

}  // namespace
