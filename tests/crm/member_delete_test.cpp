// Deleting a member for good through the crm dispatcher, on a real database file: everything
// that hangs on the member goes, other members' rows stay, series of other kinds are detached,
// seats the member held are refilled, and the foreign keys hold.

#include "crm/member_delete.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classes/bookings_fixture.hpp"

namespace {

using bookings_fixture::Json;
using bookings_fixture::TODAY;

class MemberDeleteTest : public bookings_fixture::Gym {
  protected:
    // Row counts of every table the deletion touches, in a fixed order.
    std::vector<std::int64_t> counts() const {
        std::vector<std::int64_t> out;
        for (const auto* t :
             {"members", "crm_bookings", "agenda_series", "agenda_exceptions", "subscriptions",
              "subscription_suspensions", "medical_certificates", "crm_visits"})
            out.push_back(num(fmt::format("SELECT count(*) FROM {}", t)));
        return out;
    }
    std::int64_t appointment(std::int64_t member) const {
        return ok("crm_series_create", Json{{"input",
                                             {{"kind", "appointment"},
                                              {"category", "pt"},
                                              {"title", "Personal"},
                                              {"memberId", member},
                                              {"startDate", "2030-03-06"},
                                              {"allDay", false},
                                              {"startTime", "09:00"},
                                              {"durationMin", 60},
                                              {"freq", "weekly"},
                                              {"byWeekday", {"WE"}}}}})["id"]
            .get<std::int64_t>();
    }
    // A member with one of everything: memberships with a suspension, certificates, visits, an
    // appointment series with an exception, a generic series naming it, bookings.
    void everything(std::int64_t m, std::int64_t lesson) const {
        suspension(membership(m, "2029-01-01", "2029-12-31"), "2029-02-01", "2029-02-10");
        certificate(m, "2025-01-01");
        ok("crm_visit_register",
           Json{{"memberId", m}, {"source", "reception"}, {"at", "2030-03-01T09:00:00"}});
        move(appointment(m), "2030-03-13", ", date", ", '2030-03-14'");
        book(lesson, "2030-03-11", m);
        book(lesson, "2030-03-04", m);
    }
};

TEST_F(MemberDeleteTest, EverythingOfTheMemberGoesAndTheSeatIsRefilled) {
    const auto lesson = series(Json{{"capacity", 1}});
    const auto m = person("Rossi");
    const auto other = person("Bianchi");
    everything(m, lesson);
    const auto generic = ok("crm_series_create", Json{{"input",
                                                       {{"kind", "generic"},
                                                        {"title", "Chiamare"},
                                                        {"memberId", m},
                                                        {"startDate", "2030-03-05"},
                                                        {"allDay", true},
                                                        {"freq", "none"}}}})["id"]
                             .get<std::int64_t>();
    // The other member waits behind m in both lessons and has rows of its own.
    const auto behind_future = book_id(lesson, "2030-03-11", other);
    const auto behind_today = book_id(lesson, "2030-03-04", other);
    const auto own = appointment(other);
    ok("crm_visit_register",
       Json{{"memberId", other}, {"source", "reception"}, {"at", "2030-03-01T09:30:00"}});
    ok("crm_member_checkin_codes", Json{{"memberId", m}});

    // Deleted on the 5th: the lesson of the 4th is past, that of the 11th is not.
    EXPECT_EQ(ok("crm_member_delete", Json{{"id", m}, {"today", "2030-03-05"}}), nullptr);
    // Left: the other member, its two bookings, three series, its membership, certificate
    // and visit.
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{1, 2, 3, 0, 1, 0, 1, 1}));
    EXPECT_EQ(num(fmt::format("SELECT count(*) FROM members WHERE id = {}", m)), 0);
    EXPECT_EQ(status(behind_future), "booked");
    EXPECT_EQ(status(behind_today), "waiting");
    const auto kept = ok("crm_series_get", Json{{"id", generic}});
    EXPECT_EQ(kept["memberId"], nullptr);
    EXPECT_EQ(kept["title"], "Chiamare");
    EXPECT_EQ(ok("crm_series_get", Json{{"id", own}})["memberId"], other);
    EXPECT_EQ(dump("PRAGMA foreign_key_check"), std::vector<std::string>{});
}

TEST_F(MemberDeleteTest, AnUnknownIdDeletesNothing) {
    const auto m = person("Rossi");
    everything(m, series());
    const auto before = counts();
    EXPECT_EQ(refusal("crm_member_delete", Json{{"id", 999}}),
              "crm/member-not-found iscritto inesistente");
    EXPECT_EQ(counts(), before);
}

TEST_F(MemberDeleteTest, ArchivedMembersAreDeletedTheSameWay) {
    const auto m = person("Rossi");
    everything(m, series());
    ok("crm_member_archive", Json{{"id", m}, {"today", TODAY}});
    // Without today, the date part of now.
    EXPECT_EQ(ok("crm_member_delete", Json{{"id", m}}), nullptr);
    EXPECT_EQ(counts(), (std::vector<std::int64_t>{0, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(dump("PRAGMA foreign_key_check"), std::vector<std::string>{});
}

TEST_F(MemberDeleteTest, AFailureMidwayLeavesEverything) {
    const auto m = person("Rossi");
    everything(m, series());
    const auto before = counts();
    // A trigger refuses the deletion of the member's certificates (step 8).
    exec(
        "CREATE TRIGGER keep_certificates BEFORE DELETE ON medical_certificates BEGIN "
        "SELECT RAISE(ABORT, 'no'); END");
    EXPECT_EQ(err("crm_member_delete", Json{{"id", m}, {"today", TODAY}}).code, "db/constraint");
    EXPECT_EQ(counts(), before);
}

}  // namespace
