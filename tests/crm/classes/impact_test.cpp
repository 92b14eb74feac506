// Changes of lesson series through the crm dispatcher and what they do to bookings: carried,
// re-pointed, cancelled or refused for the sake of past lessons; waiting lists, attendance, the
// preview that rolls everything back, and the savepoints inside an open transaction.
//
// Calendar: the lesson series is weekly on Mondays and Thursdays from Monday 2030-03-04 at 18:00
// for 60 minutes, capacity 2: 03-04, 03-07, 03-11, 03-14, 03-18, 03-21, 03-25, 03-28 ...
// Bookings are made on 2030-03-04; the changes happen on Monday 2030-03-11.

#include "crm/classes/impact.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "bookings_fixture.hpp"

namespace {

using bookings_fixture::Json;
using Ids = std::vector<std::int64_t>;

// A week before `TODAY`, so the lessons of 03-04 and 03-07 can be booked normally and are past by
// the time the series is changed.
constexpr std::string_view BOOKED_ON = "2030-03-04";
constexpr std::string_view TODAY = "2030-03-11";
// The clock handed to the dispatcher. Cancellations and promotions are stamped with it, so tests
// can compare `cancelled_at` and `promotedAt` with an exact value.
constexpr std::string_view NOW = "2030-03-11T08:00:00Z";
// Code and message joined by a space, the form `text_of` gives an error.
constexpr std::string_view HISTORY =
    "crm/lesson-has-history la serie ha lezioni passate con prenotazioni: cancellala da una data "
    "in poi";

// Each change is built once by `change` and sent by `update`, `remove` or `impact`, so a preview
// and the real change can be given the same arguments and compared. `tables` taken before and
// after shows whether anything was left behind.
class ImpactTest : public bookings_fixture::Gym {
  protected:
    // The lesson series' input; `extra` overrides fields.
    Json input(Json extra = Json::object()) const {
        // Updates send the complete input, not a difference: a field that a test does not override
        // goes back with the value given here. That is why changes to one or the following lessons
        // also set `startDate`; otherwise they would send 2030-03-04.
        Json in{{"kind", "lesson"}, {"title", "Pilates"},        {"startDate", "2030-03-04"},
                {"allDay", false},  {"startTime", "18:00"},      {"durationMin", 60},
                {"freq", "weekly"}, {"byWeekday", {"MO", "TH"}}, {"courseId", course_},
                {"capacity", 2}};
        // Replaces whole values, without merging: `byWeekday` of `["MO"]` drops Thursday instead
        // of adding to the default pair.
        for (auto& [k, v] : extra.items()) in[k] = v;
        return in;
    }
    std::int64_t lesson(Json extra = Json::object()) const { return series(input(extra)); }

    // Leaves out `input` when it is null, as for deletes, and `occurrenceDate` when none is given,
    // so tests can also send a request that lacks the date its scope needs.
    static Json change(std::int64_t id, const Json& in, std::string_view scope,
                       std::optional<std::string_view> occurrence = std::nullopt,
                       std::string_view today = TODAY) {
        Json a{{"id", id}, {"scope", scope}, {"today", today}};
        if (!in.is_null()) a["input"] = in;
        if (occurrence) a["occurrenceDate"] = *occurrence;
        return a;
    }
    crm::Result<Json> update(std::int64_t id, const Json& in, std::string_view scope,
                             std::optional<std::string_view> occurrence = std::nullopt,
                             std::string_view today = TODAY) const {
        return call("crm_series_update", change(id, in, scope, occurrence, today), NOW);
    }
    crm::Result<Json> remove(std::int64_t id, std::string_view scope,
                             std::optional<std::string_view> occurrence = std::nullopt,
                             std::string_view today = TODAY) const {
        // A null input keeps the `input` key out of the request.
        return call("crm_series_delete", change(id, nullptr, scope, occurrence, today), NOW);
    }
    crm::Result<Json> impact(std::int64_t id, std::string_view action, const Json& in,
                             std::string_view scope,
                             std::optional<std::string_view> occurrence = std::nullopt) const {
        // The same arguments as the change itself plus the action, always seen from `TODAY`.
        auto a = change(id, in, scope, occurrence);
        a["action"] = action;
        return call("crm_series_impact", a, NOW);
    }
    // The "answered" prefix keeps an unexpected success from ever matching a refusal text and puts
    // the whole answer in the failure message.
    static std::string text_of(const crm::Result<Json>& r) {
        return r ? "answered " + r->dump() : r.error().code + " " + r.error().message;
    }

    // Returns the booking's id whether it got a seat or not: with capacity 2, the third active
    // booking of a lesson is a waiting row.
    std::int64_t booking(std::int64_t s, std::string_view date, std::int64_t member) const {
        return book_id(s, date, member, BOOKED_ON);
    }
    void no_show(std::int64_t id) const {
        ok("crm_booking_set_no_show", Json{{"id", id}, {"noShow", true}, {"today", TODAY}}, NOW);
    }
    // Cancels on `TODAY`, so for 03-04 and 03-07 the lesson is already past and the freed seat
    // stays empty.
    void cancel(std::int64_t id) const {
        ok("crm_booking_cancel", Json{{"id", id}, {"today", TODAY}}, NOW);
    }
    // Read from the row itself, since a split can point a booking at another series while its id
    // stays the same.
    std::int64_t series_of(std::int64_t booking) const {
        return num(fmt::format("SELECT series_id FROM crm_bookings WHERE id = {}", booking));
    }
    std::string cancelled_at(std::int64_t booking) const {
        return text(fmt::format("SELECT cancelled_at FROM crm_bookings WHERE id = {}", booking));
    }
    // Every row of the three tables a change can touch.
    std::vector<std::string> tables() const {
        // All columns in id order, so a changed value, a lost row and an added row each make two
        // snapshots differ.
        auto out = dump("SELECT * FROM agenda_series ORDER BY id");
        for (auto& r : dump("SELECT * FROM agenda_exceptions ORDER BY id")) out.push_back(r);
        for (auto& r : dump("SELECT * FROM crm_bookings ORDER BY id")) out.push_back(r);
        return out;
    }
    // The file behind the main database. A second connection opened on it sees committed rows
    // only, which is how tests tell a finished write from one still held in a transaction.
    std::string path() const { return sqlite3_db_filename(conn().handle(), "main"); }
};

// ---- Preview ----------------------------------------------------------------------------------

TEST_F(ImpactTest, APreviewCountsWhatTheChangeCancelsAndLeavesNothingBehind) {
    // Thursdays 03-14 and 03-21 vanish with the change below, taking two bookings and one: three
    // cancelled bookings in two lessons. The Monday and the already cancelled Thursday count for
    // neither.
    const auto s = lesson();
    const auto a = person("Rossi");
    const auto b = person("Bianchi");
    const auto c = person("Verdi");
    booking(s, "2030-03-14", a);
    booking(s, "2030-03-14", b);
    booking(s, "2030-03-21", c);
    booking(s, "2030-03-18", a);          // a Monday: kept
    cancel(booking(s, "2030-03-28", b));  // cancelled already: not counted
    const auto before = tables();

    const Json mondays = input({{"byWeekday", {"MO"}}});
    auto r = impact(s, "update", mondays, "all");
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(r->dump(), R"({"cancelledBookings":3,"kept":[],"lessons":2,"overCapacity":0})");
    EXPECT_EQ(tables(), before);
    // A savepoint left open by the preview would swallow the next write into an uncommitted
    // transaction, which the second connection below would reveal.
    EXPECT_FALSE(conn().in_transaction());

    // The next write commits: another connection sees it.
    booking(s, "2030-03-25", c);
    auto other = crm_fixtures::open(path());
    // Five rows from the setup, the cancelled one included, plus the new one.
    EXPECT_EQ(crm_fixtures::int_of(other, "SELECT count(*) FROM crm_bookings"), 6);

    // A whole-series delete without past booked lessons counts every active booking.
    r = impact(s, "delete", nullptr, "all");
    ASSERT_TRUE(r) << text_of(r);
    // Active bookings are now two on 03-14 and one each on 03-18, 03-21 and 03-25: five in four
    // lessons. 03-28 holds just a cancelled row and is left out.
    EXPECT_EQ(r->dump(), R"({"cancelledBookings":5,"kept":[],"lessons":4,"overCapacity":0})");

    // An unknown action, an update without input and an empty action are all refused with the same
    // message.
    for (const auto& [action, in] : std::vector<std::pair<std::string, Json>>{
             {"move", mondays}, {"update", nullptr}, {"", mondays}}) {
        EXPECT_EQ(text_of(impact(s, action, in, "all")),
                  "crm/invalid-input anteprima di un'operazione sconosciuta")
            << action;
    }
    // The missing key is caught while the arguments are read, so the refusal names the field and
    // not the action.
    auto no_today = change(s, mondays, "all");
    no_today.erase("today");
    no_today["action"] = "update";
    EXPECT_EQ(text_of(call("crm_series_impact", no_today, NOW)),
              "crm/invalid-input argomenti non validi: missing field `today`");
    // The single extra row is the booking of 03-25; neither the second preview nor the refused
    // calls added any.
    EXPECT_EQ(tables().size(), before.size() + 1);
    EXPECT_FALSE(conn().in_transaction());
}

// ---- History ----------------------------------------------------------------------------------

TEST_F(ImpactTest, AVanishedPastLessonHoldingASeatRefusesTheWholeChange) {
    const Json mondays = input({{"byWeekday", {"MO"}}});
    // A seat counts as held whether the member was marked absent or not, so both kinds of row must
    // protect the past lesson.
    for (const bool absent : {false, true}) {
        SCOPED_TRACE(absent ? "no_show" : "booked");
        const auto s = lesson();
        const auto held = booking(s, "2030-03-07", person("Rossi"));
        if (absent) no_show(held);
        // This booking lies ahead and could be cancelled on its own. It must survive as well,
        // because the refusal covers the whole change and not just the past Thursday.
        booking(s, "2030-03-14", person("Bianchi"));  // would be cancelled
        const auto before = tables();
        EXPECT_EQ(text_of(update(s, mondays, "all")), HISTORY);
        // The preview is refused with the same text, so a caller learns of the obstacle before
        // trying the change.
        EXPECT_EQ(text_of(impact(s, "update", mondays, "all")), HISTORY);
        EXPECT_EQ(tables(), before);
        EXPECT_FALSE(conn().in_transaction());
    }

    // Only a waiting and two cancelled rows on the vanished Thursday: accepted.
    const auto s = lesson();
    const auto a = booking(s, "2030-03-07", person("Neri"));
    const auto b = booking(s, "2030-03-07", person("Gialli"));
    const auto w = booking(s, "2030-03-07", person("Blu"));
    cancel(a);  // the lesson is past on the 11th: nobody moves up
    cancel(b);
    // Makes sure the case is the intended one: both seats are free again, yet the third member
    // still waits. Had that member moved up, the lesson would hold a seat and the update would be
    // refused.
    ASSERT_EQ(status(w), "waiting");
    auto r = update(s, mondays, "all");
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(status(w), "cancelled");
    EXPECT_EQ(cancelled_at(a), NOW);  // an old cancellation keeps its own time
    EXPECT_EQ(cancelled_at(w), NOW);
}

// ---- Scopes of an update ----------------------------------------------------------------------

TEST_F(ImpactTest, FollowingMovesTheLessonsThatFitOntoTheNewSeriesAndCancelsTheRest) {
    const auto s = lesson();
    const auto m = person("Rossi");
    const auto past = booking(s, "2030-03-07", m);
    const auto monday = booking(s, "2030-03-11", m);
    const auto thu14 = booking(s, "2030-03-14", m);
    const auto mon18 = booking(s, "2030-03-18", m);
    const auto thu21 = booking(s, "2030-03-21", m);
    const auto mon25 = booking(s, "2030-03-25", m);
    // The new series starts on the split date, a Thursday, but repeats on Mondays, so its first
    // lesson is 03-18. From the split on, Mondays find a counterpart and Thursdays do not.
    const Json split = input({{"startDate", "2030-03-14"}, {"byWeekday", {"MO"}}});

    auto preview = impact(s, "update", split, "following", "2030-03-14");
    ASSERT_TRUE(preview) << text_of(preview);
    // The two cancelled bookings are those of 03-14 and 03-21. The Mondays that change series are
    // not counted, since their members keep their seats.
    EXPECT_EQ(preview->dump(), R"({"cancelledBookings":2,"kept":[],"lessons":2,"overCapacity":0})");

    auto r = update(s, split, "following", "2030-03-14");
    ASSERT_TRUE(r) << text_of(r);
    const auto u = (*r)["id"].get<std::int64_t>();
    EXPECT_NE(u, s);
    // The old series ends on the day before the split, so no date belongs to both.
    EXPECT_EQ(ok("crm_series_get", Json{{"id", s}})["untilDate"], "2030-03-13");
    for (const auto id : {past, monday}) {
        EXPECT_EQ(series_of(id), s);
        EXPECT_EQ(status(id), "booked");
    }
    // Carried over by changing the series on the existing row: the booking keeps its id and
    // status.
    for (const auto id : {mon18, mon25}) {
        EXPECT_EQ(series_of(id), u);
        EXPECT_EQ(status(id), "booked");
    }
    // A booking without a counterpart stays with the old series as a cancelled row, stamped with
    // the time of the change.
    for (const auto id : {thu14, thu21}) {
        EXPECT_EQ(series_of(id), s);
        EXPECT_EQ(status(id), "cancelled");
        EXPECT_EQ(cancelled_at(id), NOW);
    }
    // The moved bookings are the new series' lessons.
    const auto moved =
        ok("crm_lesson_get",
           Json{{"seriesId", u}, {"occurrenceDate", "2030-03-18"}, {"today", TODAY}});
    EXPECT_EQ(members_of(moved["bookings"]), Ids{m});

    // "following" from the first occurrence is "all": the id stays.
    const auto t = lesson();
    const auto thu = booking(t, "2030-03-14", m);
    r = update(t, input({{"byWeekday", {"MO"}}}), "following", "2030-03-04");
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ((*r)["id"], t);
    EXPECT_EQ((*r)["byWeekday"], Json({"MO"}));
    // Treated as a change of all lessons, the switch to Mondays keeps the series but still cancels
    // its Thursday booking.
    EXPECT_EQ(status(thu), "cancelled");
}

TEST_F(ImpactTest, APreviewNamesTheKeptExceptionsAndTheLessonsLeftOverCapacity) {
    // Capacity is 2, so the two bookings on each of 03-14, 03-18 and 03-28 fill those lessons
    // exactly. The three single-lesson changes that follow create the exceptions the preview has
    // to deal with.
    const auto s = lesson();
    for (const auto* date : {"2030-03-14", "2030-03-18"})
        for (const auto* name : {"A", "B"}) booking(s, date, person(name));
    // A lesson already over capacity before the change is not the change's doing.
    for (const auto* name : {"C", "D"}) booking(s, "2030-03-28", person(name));
    // 03-28 now has a capacity of its own, 1, with two members booked. It is stored as a move onto
    // its own date, which is how it appears in the second expected answer.
    ASSERT_TRUE(
        update(s, input({{"startDate", "2030-03-28"}, {"capacity", 1}}), "one", "2030-03-28"));
    ASSERT_TRUE(remove(s, "one", "2030-03-21"));
    ASSERT_TRUE(update(s, input({{"startDate", "2030-03-26"}, {"startTime", "19:00"}}), "one",
                       "2030-03-25"));

    struct Case {
        const char* name;
        Json in;
        const char* scope;
        std::optional<std::string_view> from;
        const char* answer;
    };
    // In the first case 03-14 and 03-18 go from two seats to one with two members each, giving
    // `overCapacity` 2; 03-28 was over before and does not count. In the second nobody loses a
    // seat, and the three exceptions are listed with the day and time they keep: 03-28 stays at
    // 18:00 although the new series starts at 20:00.
    const std::vector<Case> cases = {
        {"one seat for all lessons", input({{"capacity", 1}}), "all", std::nullopt,
         R"({"cancelledBookings":0,"kept":[],"lessons":0,"overCapacity":2})"},
        {"a new time from the 14th", input({{"startDate", "2030-03-14"}, {"startTime", "20:00"}}),
         "following", "2030-03-14",
         R"({"cancelledBookings":0,"kept":[{"action":"skip","date":null,"occurrenceDate":)"
         R"("2030-03-21","startTime":null},{"action":"move","date":"2030-03-26",)"
         R"("occurrenceDate":"2030-03-25","startTime":"19:00"},{"action":"move","date":)"
         R"("2030-03-28","occurrenceDate":"2030-03-28","startTime":"18:00"}],"lessons":0,)"
         R"("overCapacity":0})"},
    };
    const auto before = dump("SELECT * FROM crm_bookings ORDER BY id");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = impact(s, "update", c.in, c.scope, c.from);
        ASSERT_TRUE(r) << text_of(r);
        // Compared as text, so the order of the keys and of the kept exceptions is checked too.
        EXPECT_EQ(r->dump(), c.answer);
    }
    EXPECT_EQ(dump("SELECT * FROM crm_bookings ORDER BY id"), before);

    // The change itself keeps them: the deleted lesson stays deleted, the moved one where it went.
    auto r = update(s, cases[1].in, "following", "2030-03-14");
    // The input is the one previewed as the second case, so what follows checks that the preview
    // told the truth.
    ASSERT_TRUE(r) << text_of(r);
    const auto u = (*r)["id"].get<std::int64_t>();
    // Asked of the new series: the skip has moved there with the split, or the Thursday would be
    // back as an ordinary lesson.
    const auto gone =
        call("crm_lesson_get",
             Json{{"seriesId", u}, {"occurrenceDate", "2030-03-21"}, {"today", TODAY}});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "crm/occurrence-not-found");
    const auto moved =
        ok("crm_lesson_get",
           Json{{"seriesId", u}, {"occurrenceDate", "2030-03-25"}, {"today", TODAY}});
    // The lesson is looked up by its original date, 03-25, and answers with the day and time it
    // was moved to, not with the series' new 20:00.
    EXPECT_EQ(moved["date"], "2030-03-26");
    EXPECT_EQ(moved["startTime"], "19:00");
}

TEST_F(ImpactTest, OneLessonsCapacityRefillsItsWaitingListButNeverMovesAnyoneDown) {
    const auto s = lesson();
    // With two seats, the first two members are booked and the other three wait. Raising the
    // capacity to 4 frees two places, so the third and fourth move up in booking order and the
    // fifth goes on waiting.
    Ids holders;
    for (const auto* name : {"A", "B", "C", "D", "E"})
        holders.push_back(booking(s, "2030-03-11", person(name)));
    const auto b1 = booking(s, "2030-03-18", person("F"));
    const auto b2 = booking(s, "2030-03-18", person("G"));

    auto r = update(s, input({{"startDate", "2030-03-11"}, {"capacity", 4}}), "one", "2030-03-11");
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ((*r)["id"], s);
    std::vector<std::string> statuses;
    for (const auto id : holders) statuses.push_back(status(id));
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"booked", "booked", "booked", "booked", "waiting"}));
    const auto told = ok("crm_bookings_to_notify", Json{{"today", TODAY}}, NOW);
    // Only the two who moved up are to be told; the members who had their seats from the start are
    // not listed.
    ASSERT_EQ(told.size(), 2U);
    EXPECT_EQ(told[0]["id"], holders[2]);
    EXPECT_EQ(told[1]["id"], holders[3]);
    EXPECT_EQ(told[0]["toNotify"], true);
    EXPECT_EQ(told[0]["promotedAt"], NOW);

    r = update(s, input({{"startDate", "2030-03-18"}, {"capacity", 1}}), "one", "2030-03-18");
    ASSERT_TRUE(r) << text_of(r);
    // One seat for two members: the lesson is left over capacity rather than anyone losing a seat
    // already given.
    EXPECT_EQ(status(b1), "booked");
    EXPECT_EQ(status(b2), "booked");

    // A larger capacity for all lessons refills each lesson's own waiting list.
    const auto t = lesson();
    // Filled date by date with two waiting members for each. One new seat per lesson promotes the
    // first of each pair, hence booked, waiting, booked, waiting. A refill that pooled the lessons
    // could promote both members of the same date.
    Ids waiting;
    for (const auto* date : {"2030-03-14", "2030-03-21"}) {
        for (const auto* name : {"H", "I"}) booking(t, date, person(name));
        for (const auto* name : {"J", "K"}) waiting.push_back(booking(t, date, person(name)));
    }
    r = update(t, input({{"capacity", 3}}), "all");
    ASSERT_TRUE(r) << text_of(r);
    // The vector still holds the five statuses checked above.
    statuses.clear();
    for (const auto id : waiting) statuses.push_back(status(id));
    EXPECT_EQ(statuses, (std::vector<std::string>{"booked", "waiting", "booked", "waiting"}));
}

TEST_F(ImpactTest, ANewTimeForAllLessonsKeepsEveryBookingPastOnesIncluded) {
    const auto s = lesson();
    const auto m = person("Rossi");
    const Ids ids{booking(s, "2030-03-04", m), booking(s, "2030-03-07", m),
                  booking(s, "2030-03-14", m)};
    // Narrower than `tables`, because the series row is meant to change. Series, date and status
    // of each booking must stay: a booking is tied to the date of its lesson, and a new start time
    // leaves that alone.
    const auto before = dump("SELECT id, series_id, occurrence_date, status FROM crm_bookings");
    auto r = update(s, input({{"startTime", "07:30"}}), "all");
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ((*r)["startTime"], "07:30");
    EXPECT_EQ(dump("SELECT id, series_id, occurrence_date, status FROM crm_bookings"), before);
}

TEST_F(ImpactTest, ASingleLessonMovedToAnotherDayLosesItsBookingsUnlessItIsPastAndHeld) {
    const auto later = single("2030-03-14", 2, "18:00");
    const auto a = booking(later, "2030-03-14", person("Rossi"));
    const auto b = booking(later, "2030-03-14", person("Bianchi"));
    // `input` describes a weekly series, so the repetition and the weekdays must be overridden to
    // describe a single event.
    const Json moved = input({{"startDate", "2030-03-15"},
                              {"freq", "none"},
                              {"byWeekday", Json::array()},
                              {"capacity", 2}});
    // Any scope of a single event is "all".
    auto preview = impact(later, "update", moved, "one", "2030-03-14");
    ASSERT_TRUE(preview) << text_of(preview);
    // The booked members are not carried to the new day: both bookings of the one lesson on 03-14
    // are cancelled, although the event keeps its id.
    EXPECT_EQ(preview->dump(), R"({"cancelledBookings":2,"kept":[],"lessons":1,"overCapacity":0})");
    auto r = update(later, moved, "one", "2030-03-14");
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ((*r)["id"], later);
    EXPECT_EQ((*r)["startDate"], "2030-03-15");
    EXPECT_EQ(status(a), "cancelled");
    EXPECT_EQ(status(b), "cancelled");

    // The same kind of move, but from 03-05, which is past on the 11th and has a seat holder.
    // Going through with it would erase the record of a lesson that took place, so it is refused.
    const auto gone = single("2030-03-05", 2, "18:00");
    booking(gone, "2030-03-05", person("Verdi"));
    const auto before = tables();
    EXPECT_EQ(
        text_of(update(
            gone,
            input({{"startDate", "2030-03-15"}, {"freq", "none"}, {"byWeekday", Json::array()}}),
            "all")),
        HISTORY);
    EXPECT_EQ(tables(), before);
}

TEST_F(ImpactTest, KindsAndScopesAreCheckedBeforeAnythingIsWritten) {
    const auto s = lesson();
    booking(s, "2030-03-14", person("Rossi"));
    const auto before = tables();
    // Added after the snapshot without disturbing it, since members are not among the tables
    // compared.
    const auto m = person("Bianchi");
    EXPECT_EQ(text_of(update(s, input({{"kind", "appointment"}, {"memberId", m}}), "all")),
              "crm/invalid-input una lezione resta una lezione");
    // The date given is a real lesson, so the scope is the one thing wrong with the request.
    EXPECT_EQ(text_of(update(s, input(), "some", "2030-03-14")),
              "crm/invalid-input portata sconosciuta: some");
    EXPECT_EQ(text_of(remove(s, "some", "2030-03-14")),
              "crm/invalid-input portata sconosciuta: some");
    EXPECT_EQ(text_of(update(s, input(), "one")),
              "crm/invalid-input serve la data dell'occorrenza");
    // 03-12 is a Tuesday, on which the series has no lesson.
    EXPECT_EQ(text_of(update(s, input(), "one", "2030-03-12")),
              "crm/occurrence-not-found nessuna occorrenza il 2030-03-12");
    EXPECT_EQ(text_of(update(999, input(), "all")), "crm/series-not-found serie inesistente");
    EXPECT_EQ(text_of(remove(999, "all")), "crm/series-not-found serie inesistente");
    EXPECT_EQ(tables(), before);

    // An appointment series goes straight to the series module: "following" splits it.
    const Json appointment{{"kind", "appointment"}, {"category", "pt"},          {"title", "PT"},
                           {"memberId", m},         {"startDate", "2030-03-04"}, {"allDay", false},
                           {"startTime", "09:00"},  {"durationMin", 60},         {"freq", "weekly"},
                           {"byWeekday", {"MO"}}};
    // 03-18 is the third Monday of this series and not its first, so the update below has to split
    // it: a new id for the later part, and an old part ending on 03-17.
    const auto p = ok("crm_series_create", Json{{"input", appointment}})["id"].get<std::int64_t>();
    auto later = appointment;
    later["startDate"] = "2030-03-18";
    later["startTime"] = "10:00";
    auto r = update(p, later, "following", "2030-03-18");
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_NE((*r)["id"], p);
    EXPECT_EQ((*r)["startTime"], "10:00");
    EXPECT_EQ(ok("crm_series_get", Json{{"id", p}})["untilDate"], "2030-03-17");
    // A successful delete answers JSON null. An error becomes the string "failed", so it cannot
    // pass for that null.
    EXPECT_EQ(remove(p, "all").value_or(Json("failed")), nullptr);
    EXPECT_EQ(num(fmt::format("SELECT count(*) FROM agenda_series WHERE id = {}", p)), 0);
}

// ---- Deletes ----------------------------------------------------------------------------------

TEST_F(ImpactTest, DeletingOneOrTheFollowingLessonsCancelsTheirActiveBookings) {
    const auto s = lesson();
    const auto m = person("Rossi");
    const auto n = person("Bianchi");
    const auto past = booking(s, "2030-03-07", m);
    const auto today = booking(s, "2030-03-11", m);
    const auto a = booking(s, "2030-03-14", m);
    const auto b = booking(s, "2030-03-14", n);
    const auto later = booking(s, "2030-03-18", m);

    auto r = remove(s, "one", "2030-03-14");
    ASSERT_TRUE(r) << text_of(r);
    // Deletes answer null and not a series, so the effect has to be read from the rows.
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(status(a), "cancelled");
    EXPECT_EQ(status(b), "cancelled");
    EXPECT_EQ(cancelled_at(a), NOW);
    // Deleting one lesson leaves the bookings before and after it alone, today's included.
    EXPECT_EQ(status(today), "booked");
    EXPECT_EQ(status(later), "booked");
    // The series itself is not cut: the missing date is recorded as a `skip` exception under its
    // original day.
    EXPECT_EQ(text(fmt::format("SELECT action FROM agenda_exceptions WHERE series_id = {} AND "
                               "original_date = '2030-03-14'",
                               s)),
              "skip");

    // Today's lesson has a seat holder but is not past yet, so it does not block the delete and
    // its booking is cancelled. The held lesson of 03-07 lies before the cut and keeps its
    // booking.
    r = remove(s, "following", "2030-03-11");
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(status(today), "cancelled");
    EXPECT_EQ(status(later), "cancelled");
    EXPECT_EQ(status(past), "booked");
    EXPECT_EQ(ok("crm_series_get", Json{{"id", s}})["untilDate"], "2030-03-10");
}

TEST_F(ImpactTest, APastHeldLessonBlocksTheDeletesThatWouldReachIt) {
    const auto s = lesson();
    // The one past lesson with a seat holder, and so the reason for every refusal below. Whether a
    // delete is accepted depends on whether it reaches this date.
    const auto held = booking(s, "2030-03-07", person("Rossi"));
    // 03-04 keeps only a waiting row: its two seat holders cancelled once it was past.
    const auto a = booking(s, "2030-03-04", person("A"));
    const auto b = booking(s, "2030-03-04", person("B"));
    const auto w = booking(s, "2030-03-04", person("C"));
    cancel(a);
    cancel(b);
    ASSERT_EQ(status(w), "waiting");
    const auto future = booking(s, "2030-03-14", person("D"));
    const auto before = tables();

    EXPECT_EQ(text_of(remove(s, "one", "2030-03-07")), HISTORY);
    // The cut includes the date it starts from, so starting on 03-07 itself still reaches the held
    // lesson.
    EXPECT_EQ(text_of(remove(s, "following", "2030-03-07")), HISTORY);
    EXPECT_EQ(text_of(remove(s, "following", "2030-03-04")), HISTORY);  // the first: all
    EXPECT_EQ(text_of(remove(s, "all")), HISTORY);
    EXPECT_EQ(text_of(impact(s, "delete", nullptr, "all")), HISTORY);
    EXPECT_EQ(tables(), before);

    // Past as well, but with no seat holder left: the lesson may go, and its waiting row is
    // cancelled with it.
    auto r = remove(s, "one", "2030-03-04");
    ASSERT_TRUE(r) << text_of(r);
    EXPECT_EQ(status(w), "cancelled");
    // From the day after the last held past lesson: accepted.
    r = remove(s, "following", "2030-03-11");
    ASSERT_TRUE(r) << text_of(r);
    // The cut at 03-11 falls after the held lesson, which keeps its booking while 03-14 loses its
    // own.
    EXPECT_EQ(status(held), "booked");
    EXPECT_EQ(status(future), "cancelled");
}

TEST_F(ImpactTest, DeletingAWholeSeriesWithoutHistoryRemovesEveryRowOfIt) {
    const auto s = lesson();
    // A second series with a booking of the same member, to show that the delete goes by series
    // and not by member or date.
    const auto keep = lesson();
    const auto m = person("Rossi");
    booking(s, "2030-03-14", m);
    cancel(booking(s, "2030-03-18", m));
    const auto gone = booking(s, "2030-03-07", person("W"));
    const auto other = booking(keep, "2030-03-14", m);
    move(s, "2030-03-21", ", date", ", '2030-03-22'");
    // A past lesson whose only seat holder was cancelled is no history.
    cancel(gone);

    auto r = remove(s, "all");
    ASSERT_TRUE(r) << text_of(r);
    // The rows are gone, not just marked cancelled, including those that were cancelled before.
    // Compare the deletes of one or the following lessons, which keep cancelled rows.
    EXPECT_EQ(num(fmt::format("SELECT count(*) FROM crm_bookings WHERE series_id = {}", s)), 0);
    EXPECT_EQ(num(fmt::format("SELECT count(*) FROM agenda_exceptions WHERE series_id = {}", s)),
              0);
    EXPECT_EQ(num(fmt::format("SELECT count(*) FROM agenda_series WHERE id = {}", s)), 0);
    EXPECT_EQ(status(other), "booked");
    // SQLite lists one row for each broken reference, so an empty answer means that no booking or
    // exception points at a deleted series.
    EXPECT_TRUE(dump("PRAGMA foreign_key_check").empty());
}

// ---- Attendance -------------------------------------------------------------------------------

TEST_F(ImpactTest, MovingAllLessonsRecomputesTodaysAttendance) {
    // Check-in attendance is switched on first, since the test depends on a registered visit
    // marking a booking as attended.
    ok("crm_settings_set",
       Json{{"settings", {{"enrollmentFeeCents", 0}, {"checkinAttendanceEnabled", true}}},
            {"today", TODAY}},
       NOW);
    const auto s = lesson();
    const auto m = person("Rossi");
    // Registered before the booking exists and 15 minutes before the lesson starts at 18:00. The
    // booking made next still picks the visit up.
    ok("crm_visit_register",
       Json{{"memberId", m}, {"source", "reception"}, {"at", "2030-03-11T17:45:00"}}, NOW);
    const auto b = book(s, "2030-03-11", m, TODAY, false, NOW);
    ASSERT_EQ(b["attendedAt"], "2030-03-11T17:45:00");
    const auto id = b["id"].get<std::int64_t>();
    const auto attended = [&] {
        return text(fmt::format("SELECT attended_at FROM crm_bookings WHERE id = {}", id));
    };

    // With the lesson at 19:00 the same visit is 75 minutes early and no longer counts, so the
    // attendance is removed.
    ASSERT_TRUE(update(s, input({{"startTime", "19:00"}}), "all"));
    EXPECT_EQ(attended(), "<none>");
    // Back at 18:00 the visit counts again. The attendance is worked out afresh from the visit
    // each time, in both directions, so losing it once is not final.
    ASSERT_TRUE(update(s, input(), "all"));
    EXPECT_EQ(attended(), "2030-03-11T17:45:00");
}

// ---- Savepoints -------------------------------------------------------------------------------

TEST_F(ImpactTest, AFailingBookingStepRestoresTheSeriesAndKeepsTheOuterTransactionOpen) {
    const auto s = lesson();
    booking(s, "2030-03-14", person("Rossi"));
    const auto before = tables();
    // Cancelling a booking is an update of its row, so the trigger makes that step fail after the
    // change of the series has begun. ABORT undoes just the failing statement; anything written
    // earlier has to be undone by the function's own savepoint.
    exec(
        "CREATE TEMP TRIGGER no_booking_change BEFORE UPDATE ON crm_bookings "
        "BEGIN SELECT RAISE(ABORT, 'prenotazioni bloccate'); END");
    exec("BEGIN");
    crm::agenda::series::SeriesInput in;
    in.kind = "lesson";
    in.title = "Pilates";
    in.start_date = "2030-03-04";
    in.start_time = "18:00";
    in.duration_min = 60;
    in.freq = "weekly";
    // Dropping Thursday is what forces the booking of 03-14 to be cancelled and so sets off the
    // trigger. With both days kept there would be no booking to change.
    in.by_weekday = {"MO"};
    in.course_id = course_;
    in.capacity = 2;
    auto r = crm::classes::impact::update_series(conn(), s, in, "all", std::nullopt,
                                                 *crm::Date::parse(TODAY), NOW);
    ASSERT_FALSE(r);
    // RAISE(ABORT) is a constraint failure to SQLite.
    EXPECT_EQ(r.error().code, "db/constraint");
    // These two checks must come before the ROLLBACK below, which would restore the tables anyway
    // and hide a savepoint that had not done its work.
    EXPECT_TRUE(conn().in_transaction());
    EXPECT_EQ(tables(), before);
    exec("ROLLBACK");
    exec("DROP TRIGGER no_booking_change");
}

// An SQLite authorizer that refuses a single statement, the rollback to `impact_preview`, and lets
// the rest through, including the opening and release of that savepoint. For savepoint actions the
// first text is the operation and the second the name. Other actions may pass null there, so both
// pointers are tested before a string view is made from them.
int deny_preview_rollback(void*, int action, const char* a, const char* b, const char*,
                          const char*) {
    if (action == SQLITE_SAVEPOINT && a && b && std::string_view(a) == "ROLLBACK" &&
        std::string_view(b) == "impact_preview")
        return SQLITE_DENY;
    return SQLITE_OK;
}

TEST_F(ImpactTest, APreviewWhoseRollbackFailsStillLeavesNoTransactionBehind) {
    const auto s = lesson();
    booking(s, "2030-03-14", person("Rossi"));
    const auto before = tables();
    sqlite3_set_authorizer(conn().handle(), deny_preview_rollback, nullptr);
    auto r = impact(s, "update", input({{"byWeekday", {"MO"}}}), "all");
    // Removed before any check, so that the later statements run without it.
    sqlite3_set_authorizer(conn().handle(), nullptr, nullptr);
    EXPECT_FALSE(r) << text_of(r);
    // With its own rollback denied, the preview must still end its transaction without committing.
    // It reports an error, and the tables are as they were.
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(tables(), before);

    booking(s, "2030-03-18", person("Bianchi"));
    auto other = crm_fixtures::open(path());
    // The second booking is visible from outside, so it was committed and not caught in a leftover
    // transaction. No cancelled row may be visible either: that would be the preview's trial
    // change, committed along with it.
    EXPECT_EQ(crm_fixtures::int_of(other, "SELECT count(*) FROM crm_bookings"), 2);
    EXPECT_EQ(crm_fixtures::int_of(other,
                                   "SELECT count(*) FROM crm_bookings WHERE status = "
                                   "'cancelled'"),
              0);
}

TEST_F(ImpactTest, APreviewInsideAnOpenTransactionLeavesItOpenAndUnchanged) {
    const auto s = lesson();
    const auto m = person("Rossi");
    booking(s, "2030-03-14", m);
    // Ids far apart (imported data) are compared as well as consecutive ones.
    exec(
        fmt::format("INSERT INTO crm_bookings (id, series_id, occurrence_date, member_id, status, "
                    "created_at) VALUES (9000000000, {}, '2030-03-18', {}, 'booked', 'x')",
                    s, m));
    const auto before = tables();
    exec("BEGIN");
    // Called directly, inside a transaction the test has opened, so the preview has to undo its
    // work without ending a transaction it does not own.
    auto r = crm::classes::impact::preview(conn(), s, "delete", std::nullopt, "all", std::nullopt,
                                           *crm::Date::parse(TODAY), NOW);
    ASSERT_TRUE(r);
    // Two bookings in two lessons, 03-14 and 03-18, with nothing over capacity and no exceptions
    // kept. The row with the very large id is counted like the other.
    EXPECT_EQ(*r, (crm::classes::impact::Impact{2, 2, 0, {}}));
    EXPECT_TRUE(conn().in_transaction());
    // Compared before the COMMIT, while the preview's changes would still show if they had not
    // been rolled back.
    EXPECT_EQ(tables(), before);
    exec("COMMIT");
}

}  // namespace
