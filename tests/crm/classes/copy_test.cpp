// Copying the members of one lesson into another through the crm dispatcher: seats taken in the
// source's booking order, the waiting list and cancelled rows left behind, skipped members, and
// the refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bookings_fixture.hpp"

namespace {

using bookings_fixture::Json;
using bookings_fixture::TODAY;
using Ids = std::vector<std::int64_t>;

// The tests write through `crm_booking_copy` but read the target's rows straight from the table,
// so a wrong answer and a wrong write fail separate checks. The fixture supplies the database, the
// dispatcher call and the builders for lessons and members.
class CopyTest : public bookings_fixture::Gym {
  protected:
    // Hands back the raw result instead of insisting on success, because the refusal test needs
    // the error. `today` decides whether the target lesson counts as past, so tests move it to put
    // a lesson before or after the current day.
    crm::Result<Json> copy(std::int64_t from, std::string_view from_date, std::int64_t to,
                           std::string_view to_date, bool force = false,
                           std::string_view today = TODAY) const {
        return call("crm_booking_copy", Json{{"fromSeriesId", from},
                                             {"fromDate", from_date},
                                             {"toSeriesId", to},
                                             {"toDate", to_date},
                                             {"force", force},
                                             {"today", today}});
    }
    // Member ids in row id order, the order in which the bookings were inserted. Comparing the
    // whole list checks who got in and in what order, and a member written twice would show up as
    // an extra entry.
    Ids on(std::int64_t series_id, std::string_view date, std::string_view status) const {
        std::vector<std::int64_t> out;
        for (const auto& line : crm_fixtures::dump(
                 conn(), fmt::format("SELECT member_id FROM crm_bookings WHERE series_id = {} AND "
                                     "occurrence_date = '{}' AND status = '{}' ORDER BY id",
                                     series_id, date, status)))
            out.push_back(std::stoll(line));
        return out;
    }
};

TEST_F(CopyTest, SeatHoldersAreCopiedInBookingOrderIntoTheFreeSeats) {
    const auto source = single("2030-03-05", 5);
    // Four seats less the one taken below leave three for five candidates, so one copy has to fill
    // the lesson and start its waiting list.
    const auto target = single("2030-03-12", 4);
    // A cancelled seat first, then five seat holders; the waiting list stays behind.
    const auto cancelled = book_id(source, "2030-03-05", person("Cancellato"), "2030-03-01");
    Ids holders;
    std::vector<std::int64_t> ids;
    for (const auto* name : {"Esposito", "Bianchi", "Verdi", "Amato", "Neri"}) {
        holders.push_back(person(name));
        // The cancelled booking and the first four holders fill the five seats. Freeing one just
        // before the fifth holder books gives that member a seat; otherwise the booking would land
        // on the waiting list and not be copied.
        if (holders.size() == 5)
            ok("crm_booking_cancel", Json{{"id", cancelled}, {"today", "2030-03-01"}});
        ids.push_back(book_id(source, "2030-03-05", holders.back(), "2030-03-01"));
    }
    const auto waiting = person("Attesa");
    EXPECT_EQ(book(source, "2030-03-05", waiting, "2030-03-01")["status"], "waiting");
    // The second holder missed the lesson: still copied.
    ASSERT_TRUE(call("crm_booking_set_no_show",
                     Json{{"id", ids[1]}, {"noShow", true}, {"today", "2030-03-05"}}));
    // One seat of the target is already taken: 3 are free.
    const auto taken = person("Occupante");
    // Booked before the copy runs, so this member has the lowest row id in the target and leads
    // the list expected below.
    book(target, "2030-03-12", taken);

    // The source is past; that does not matter.
    auto r = copy(source, "2030-03-05", target, "2030-03-12", false, "2030-03-10");
    ASSERT_TRUE(r) << r.error().message;
    // Five holders for three free seats: the first three are booked and the last two wait. The
    // source's own waiting member appears in neither count.
    EXPECT_EQ(*r, (Json{{"booked", 3}, {"waiting", 2}, {"skipped", Json::array()}}));
    EXPECT_EQ(on(target, "2030-03-12", "booked"), (Ids{taken, holders[0], holders[1], holders[2]}));
    EXPECT_EQ(on(target, "2030-03-12", "waiting"), (Ids{holders[3], holders[4]}));

    // Again: all five are there already; no `reasons` key for them.
    r = copy(source, "2030-03-05", target, "2030-03-12", false, "2030-03-10");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["booked"], 0);
    EXPECT_EQ((*r)["waiting"], 0);
    // Two of the five are merely waiting in the target, and that counts as being there already:
    // they are not queued a second time.
    ASSERT_EQ((*r)["skipped"].size(), 5u);
    EXPECT_EQ(
        (*r)["skipped"][0],
        (Json{{"memberId", holders[0]}, {"memberName", "Esposito Anna"}, {"reason", "already"}}));
    EXPECT_EQ(members_of((*r)["skipped"]), holders);
}

TEST_F(CopyTest, MembersThatCannotBeBookedAreSkippedWithTheirReason) {
    const auto source = single("2030-03-05", 5);
    const auto target = single("2030-03-12", 5);
    const auto covered = person("Coperto");
    const auto uncovered = person("Scoperto", false);
    // A certificate reaching past the lesson date leaves the subscription as the sole reason
    // expected for this member.
    certificate(uncovered, "2031-01-01");
    const auto archived = person("Archiviato");
    for (const auto m : {covered, uncovered, archived})
        book(source, "2030-03-05", m, "2030-03-01", true);
    // Archived after booking, so the source still holds an active row for the member. Any non-null
    // `archived_at` will do here; the text is not a date.
    exec(fmt::format("UPDATE members SET archived_at = 'x' WHERE id = {}", archived));

    auto r = copy(source, "2030-03-05", target, "2030-03-12");
    ASSERT_TRUE(r) << r.error().message;
    // Members who cannot be booked do not stop the copy: the covered one gets a seat and the other
    // two are listed in source order. `reasons` comes with `needsForce`, naming what force would
    // override; the archived entry has none.
    EXPECT_EQ(*r, (Json{{"booked", 1},
                        {"waiting", 0},
                        {"skipped",
                         {{{"memberId", uncovered},
                           {"memberName", "Scoperto Anna"},
                           {"reason", "needsForce"},
                           {"reasons", {"subscription"}}},
                          {{"memberId", archived},
                           {"memberName", "Archiviato Anna"},
                           {"reason", "archived"}}}}}));

    // With force the member is booked and the booking says what was overridden.
    r = copy(source, "2030-03-05", target, "2030-03-12", true);
    ASSERT_TRUE(r);
    // The one booked now is the uncovered member. The covered one got a seat in the first run and
    // has become `already`.
    EXPECT_EQ((*r)["booked"], 1);
    EXPECT_EQ(text(fmt::format("SELECT forced FROM crm_bookings WHERE series_id = {} AND "
                               "member_id = {}",
                               target, uncovered)),
              "subscription");
    EXPECT_EQ((*r)["skipped"][0]["reason"], "already");
    // Force overrides the missing subscription but not the archiving.
    EXPECT_EQ((*r)["skipped"][1]["reason"], "archived");
}

TEST_F(CopyTest, Refusals) {
    const auto s = series();
    book(s, "2030-03-04", person("Rossi"));
    EXPECT_EQ(refusal("crm_booking_copy", Json{{"fromSeriesId", s},
                                               {"fromDate", "2030-03-11"},
                                               {"toSeriesId", s},
                                               {"toDate", "2030-03-11"},
                                               {"today", TODAY}}),
              "crm/invalid-input la lezione di origine e quella di destinazione sono la stessa");
    // The same check on the dates given, before the lessons are looked up.
    EXPECT_EQ(refusal("crm_booking_copy", Json{{"fromSeriesId", s},
                                               {"fromDate", "2030-03-12"},
                                               {"toSeriesId", s},
                                               {"toDate", "2030-03-12"},
                                               {"today", TODAY}}),
              "crm/invalid-input la lezione di origine e quella di destinazione sono la stessa");
    // Turns success and failure into one string, so a copy that unexpectedly works fails the
    // comparison with "ok". Both dates belong to the same series.
    const auto refused = [&](std::string_view from, std::string_view to, std::string_view today) {
        auto r = copy(s, from, s, to, false, today);
        return r ? std::string("ok") : r.error().code + " " + r.error().message;
    };
    // The target of 03-11 is one day behind this today, and that is refused, unlike a past source.
    EXPECT_EQ(refused("2030-03-04", "2030-03-11", "2030-03-12"),
              "crm/lesson-past la lezione e' gia' passata");
    EXPECT_EQ(refused("2030-03-04", "2030-03-13", TODAY),
              "crm/occurrence-not-found nessuna lezione il 2030-03-13");
    EXPECT_EQ(refused("2030-03-05", "2030-03-11", TODAY),
              "crm/occurrence-not-found nessuna lezione il 2030-03-05");
    EXPECT_EQ(refused("4/3/2030", "2030-03-11", TODAY),
              "crm/invalid-date data non valida in fromDate: «4/3/2030»");
    EXPECT_EQ(refused("2030-03-04", "", TODAY), "crm/invalid-date data non valida in toDate: «»");
    // The dates of the first refusal in this group with an earlier today. It comes last because it
    // writes a booking.
    EXPECT_EQ(refused("2030-03-04", "2030-03-11", TODAY), "ok");
    // One row from the setup and one from the accepted copy: none of the refusals wrote anything.
    EXPECT_EQ(num("SELECT count(*) FROM crm_bookings"), 2);
}

TEST_F(CopyTest, AFailingBookingUndoesTheWholeCopy) {
    const auto source = single("2030-03-05", 5);
    const auto target = single("2030-03-12", 5);
    const auto first = person("Primo");
    const auto second = person("Secondo");
    // The order matters: members are copied in booking order, so the first one's row is already
    // written when the second one's insert fails. The other way round there would be nothing to
    // undo.
    book(source, "2030-03-05", first, "2030-03-01");
    book(source, "2030-03-05", second, "2030-03-01");
    // The second member's booking cannot be written: the first one's goes too.
    exec(
        fmt::format("CREATE TEMP TRIGGER no_second BEFORE INSERT ON crm_bookings WHEN "
                    "NEW.member_id = {} BEGIN SELECT RAISE(ABORT, 'no'); END",
                    second));
    EXPECT_EQ(err("crm_booking_copy", Json{{"fromSeriesId", source},
                                           {"fromDate", "2030-03-05"},
                                           {"toSeriesId", target},
                                           {"toDate", "2030-03-12"},
                                           {"today", TODAY}})
                  .code,
              "db/constraint");
    EXPECT_EQ(on(target, "2030-03-12", "booked"), Ids{});
}

}  // namespace
