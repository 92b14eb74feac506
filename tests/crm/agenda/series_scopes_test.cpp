// Scoped edits and deletes of series ("one", "following", "all"), the resolution of a scope, the
// done marks of task occurrences and the reading of exception rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crm/agenda/agenda_fixture.hpp"
#include "crm/agenda/series.hpp"

namespace {

using namespace agenda_fixture;
namespace series = crm::agenda::series;
using series::Scope;
using series::SeriesInput;
using V = std::vector<std::string>;

// Dereferences the parse result without checking it, so pass only dates that exist in the
// calendar, such as the literals of this file.
crm::Date day(std::string_view t) {
    return *crm::Date::parse(t);
}

// Fixture for the series functions called directly on the connection instead of through their
// commands. Exception rows are written with plain SQL, so a test can set up skips, moves and marks
// without relying on the code it checks. The default series starts on Monday 2024-01-01 and falls
// on Mondays and Thursdays: 1, 4, 8, 11, 15, 18, 22 and 25 January.
class ScopesTest : public AgendaDb {
  protected:
    // Builds a form as the decoder would deliver it. If the patch does not decode, the failure is
    // recorded and an empty SeriesInput comes back, so the calling test runs on.
    static SeriesInput input(Json patch = Json::object()) {
        Json v = {{"kind", "generic"}, {"title", "Corso"},         {"startDate", "2024-01-01"},
                  {"allDay", false},   {"startTime", "09:00"},     {"durationMin", 60},
                  {"freq", "weekly"},  {"byWeekday", {"MO", "TH"}}};
        // A merge patch removes a key whose value is null and replaces an array whole. So
        // {"startTime", nullptr} gives a form without a time, and {"byWeekday", {"TH"}} leaves
        // Thursday alone instead of adding it to MO and TH.
        v.merge_patch(patch);
        auto r = crm::json_read::read<SeriesInput>(std::move(v));
        // EXPECT and not ASSERT: the fatal macros return without a value, so GoogleTest allows
        // them only in void functions.
        EXPECT_TRUE(r) << r.error();
        return r.value_or(SeriesInput{});
    }
    // Stores the series at NOW, which later checks on created_at rely on. Returns 0 after a
    // recorded failure.
    std::int64_t create(const SeriesInput& in) const {
        auto s = series::create(conn(), in, NOW);
        EXPECT_TRUE(s) << s.error().message;
        return s ? s->id : 0;
    }
    std::vector<std::string> exceptions(std::int64_t id) const {
        return dump(
            "SELECT original_date, action, date, start_time, duration_min, title, notes, "
            "done_at, room_id, instructor_id, capacity FROM agenda_exceptions WHERE "
            "series_id = " +
            std::to_string(id) + " ORDER BY original_date");
    }
    // Inserts a row without asking whether `original` is an occurrence of the series, so the
    // caller picks the date with care. An empty `date` is stored as NULL, as a skip or a keep
    // needs; time, title, done mark and the lesson columns stay unset.
    void add_exception(std::int64_t id, std::string_view original, std::string_view action,
                       std::string_view date = {}) const {
        crm_fixtures::must(conn().run(
            "INSERT INTO agenda_exceptions (series_id, original_date, action, date) VALUES (?1, "
            "?2, ?3, ?4)",
            {Value(id), Value(std::string(original)), Value(std::string(action)),
             date.empty() ? Value() : Value(std::string(date))}));
    }
};

// A split leaves two rows: the old series, cut on the day before the chosen occurrence D, and a
// new one that starts from the form. With D on 2024-01-11, the two exceptions below lie one on
// each side of the cut.
TEST_F(ScopesTest, FollowingSplitsAndCarriesAnUnchangedCount) {
    const auto id = create(input({{"count", 10}}));
    add_exception(id, "2024-01-04", "skip");
    add_exception(id, "2024-01-15", "move", "2024-01-16");

    // A start before the chosen occurrence is refused, and nothing changes.
    auto early = series::update(conn(), id, input({{"count", 10}, {"startDate", "2024-01-10"}}),
                                "following", "2024-01-11", "2024-06-02T00:00:00Z");
    // The form starts on the 10th, one day before D. Allowing it would let the new series reach
    // back into days that the old one still covers.
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(),
              crm::CrmError("crm/invalid-recurrence",
                            "le successive non possono cominciare prima dell'occorrenza scelta"));
    EXPECT_EQ(int_of("SELECT count(*) FROM agenda_series"), 1);

    // 2024-01-11 is the 4th occurrence (MO 1, TH 4, MO 8, TH 11): 7 remain.
    auto split = series::update(conn(), id, input({{"count", 10}, {"startDate", "2024-01-11"}}),
                                "following", "2024-01-11", "2024-06-02T00:00:00Z");
    ASSERT_TRUE(split) << split.error().message;
    // A new id proves that a second row was made and the old one was not rewritten.
    EXPECT_NE(split->id, id);
    // The form repeats the stored count of 10, which is taken as unchanged and still counted from
    // the old start. The three occurrences before D stay with the old series: 10 - 3 = 7.
    EXPECT_EQ(split->count, 7);
    EXPECT_EQ(split->start_date, "2024-01-11");
    // The new row is created by the update, so it bears the time of the update and not that of the
    // series it came from.
    EXPECT_EQ(split->created_at, "2024-06-02T00:00:00Z");
    // The old series now ends by date, on D minus one day, and its count is cleared, because a
    // series may end by a date or by a count but not by both.
    EXPECT_EQ(dump("SELECT until_date, count FROM agenda_series WHERE id = " + std::to_string(id)),
              V{"2024-01-10|\u2205"});
    // The skip before D stays; the move from D goes with the occurrences to the new series.
    EXPECT_EQ(exceptions(id), V{"2024-01-04|skip|\u2205|\u2205|\u2205|\u2205|\u2205|\u2205|\u2205|"
                                "\u2205|\u2205"});
    // The row keeps its original_date and its target day; the series it belongs to is what
    // changed.
    EXPECT_EQ(exceptions(split->id),
              V{"2024-01-15|move|2024-01-16|\u2205|\u2205|\u2205|\u2205|\u2205|\u2205|\u2205|"
                "\u2205"});

    // A changed count is used as given.
    const auto other = create(input({{"count", 10}}));
    // Here 5 differs from the stored 10, so the three earlier occurrences are not subtracted from
    // it.
    auto five = series::update(conn(), other, input({{"count", 5}, {"startDate", "2024-01-11"}}),
                               "following", "2024-01-11", NOW);
    ASSERT_TRUE(five);
    EXPECT_EQ(five->count, 5);
}

// After a split, an exception from D on survives if the new rule still gives its original date.
// Both cases start from the same rows and differ only in the form.
TEST_F(ScopesTest, FollowingKeepsTheDeletionsAndMovesTheNewRuleStillGives) {
    // Mondays and Thursdays at 09:00; from 2024-01-11 on: skipped 18/01, 15/01 moved to the 16th
    // at 07:30, 22/01 done, 25/01 skipped; before D: 04/01 skipped.
    const auto id = create(input());
    add_exception(id, "2024-01-04", "skip");
    add_exception(id, "2024-01-18", "skip");
    add_exception(id, "2024-01-25", "skip");
    // Written by hand because add_exception cannot set a time, a duration or a title, and the
    // first case must show that these three survive the split.
    crm_fixtures::must(conn().run(
        "INSERT INTO agenda_exceptions (series_id, original_date, action, date, start_time, "
        "duration_min, title) VALUES (?1, '2024-01-15', 'move', '2024-01-16', '07:30', 45, "
        "'Presto')",
        {Value(id)}));
    // A done mark on an occurrence that is otherwise untouched is a "keep" row with done_at set.
    crm_fixtures::must(conn().run(
        "INSERT INTO agenda_exceptions (series_id, original_date, action, done_at) VALUES (?1, "
        "'2024-01-22', 'keep', '2024-01-22T10:00:00Z')",
        {Value(id)}));

    // One form to apply from D on, with the rows expected on the new series. Each string of `kept`
    // holds the six columns of the query in the loop, not just the date and the action.
    struct Case {
        const char* name;
        Json patch;
        V kept;  // original date and action of each exception on the new series
    };
    const std::vector<Case> cases = {
        // Only the time changes: every exception from D on stays, the move with its own time.
        {"time",
         {{"startTime", "20:00"}},
         V{"2024-01-15|move|2024-01-16|07:30|45|Presto",
           "2024-01-18|skip|\u2205|\u2205|\u2205|\u2205",
           "2024-01-22|keep|\u2205|\u2205|\u2205|\u2205",
           "2024-01-25|skip|\u2205|\u2205|\u2205|\u2205"}},
        // Thursdays only: the Monday ones are no longer occurrences and go.
        {"days",
         {{"byWeekday", {"TH"}}},
         V{"2024-01-18|skip|\u2205|\u2205|\u2205|\u2205",
           "2024-01-25|skip|\u2205|\u2205|\u2205|\u2205"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases split the same series, so each runs inside a savepoint that is undone at its
        // end. Without it the second case would find a series already cut at 2024-01-10 and its
        // exceptions gone to another id.
        crm_fixtures::must(conn().exec("SAVEPOINT c"));
        Json patch = c.patch;
        // The form's own default, 2024-01-01, lies before D and would be refused, so the start is
        // set to D itself. The 11th is a Thursday and thus an occurrence under both rules.
        patch["startDate"] = "2024-01-11";
        auto split = series::update(conn(), id, input(patch), "following", "2024-01-11", NOW);
        ASSERT_TRUE(split) << split.error().message;
        EXPECT_EQ(dump("SELECT original_date, action, date, start_time, duration_min, title FROM "
                       "agenda_exceptions WHERE series_id = " +
                       std::to_string(split->id) + " ORDER BY original_date"),
                  c.kept);
        // The old series keeps only what lies before D.
        EXPECT_EQ(exceptions(id).size(), 1u);
        // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then closes it, so
        // that the next round can open its own.
        crm_fixtures::must(conn().exec("ROLLBACK TO c; RELEASE c"));
    }
}

// Where a split would leave nothing before D, or the event does not repeat, the edit or the
// deletion falls back to the whole series.
TEST_F(ScopesTest, SingleEventsAndTheFirstOccurrenceActOnTheWholeSeries) {
    const auto weekly = create(input());
    auto first =
        series::update(conn(), weekly, input({{"title", "Nuovo"}}), "following", "2024-01-01", NOW);
    ASSERT_TRUE(first);
    // Same id and still one row: 2024-01-01 is the first occurrence, so "following" rewrites the
    // series in place instead of splitting it.
    EXPECT_EQ(first->id, weekly);
    EXPECT_EQ(first->title, "Nuovo");
    EXPECT_EQ(int_of("SELECT count(*) FROM agenda_series"), 1);

    // The empty array replaces the default MO and TH, since weekdays are accepted for weekly
    // series only.
    const auto single = create(input({{"freq", "none"}, {"byWeekday", Json::array()}}));
    add_exception(single, "2024-01-01", "keep");
    // For a single event neither the scope word nor the date is judged: an unknown word and a
    // missing date both pass and the row is rewritten.
    auto any = series::update(
        conn(), single,
        input({{"freq", "none"}, {"byWeekday", Json::array()}, {"startDate", "2024-02-01"}}),
        "anything", std::nullopt, NOW);
    ASSERT_TRUE(any) << any.error().message;
    EXPECT_EQ(any->id, single);
    EXPECT_EQ(any->start_date, "2024-02-01");
    EXPECT_TRUE(exceptions(single).empty());  // 2024-01-01 is no longer an occurrence
    // Deletion resolves the scope in the same way. "one" with a date on which nothing happens
    // still removes the single event, where a repeating series would answer that there is no such
    // occurrence.
    ASSERT_TRUE(series::remove(conn(), single, "one", std::string("1999-01-01")));
    EXPECT_EQ(int_of("SELECT count(*) FROM agenda_series WHERE id = " + std::to_string(single)), 0);

    // following on the first occurrence deletes the whole series.
    add_exception(weekly, "2024-01-08", "skip");
    ASSERT_TRUE(series::remove(conn(), weekly, "following", std::string("2024-01-01")));
    EXPECT_EQ(int_of("SELECT count(*) FROM agenda_series"), 0);
    // The skip added just above must go with its series; no exception row may outlive the series
    // it belongs to.
    EXPECT_EQ(int_of("SELECT count(*) FROM agenda_exceptions"), 0);
}

// An edit of one occurrence writes to the exceptions and leaves the series row alone. It replaces
// what the exception said before, a skip included, but keeps done_at.
TEST_F(ScopesTest, OneEditMovesTheOccurrenceAndKeepsItsDoneMark) {
    // A task must be all-day and without time or duration, so the two defaults of the form are
    // removed.
    const auto id = create(input(
        {{"kind", "task"}, {"allDay", true}, {"startTime", nullptr}, {"durationMin", nullptr}}));
    ASSERT_TRUE(ok("crm_occurrence_set_done",
                   {{"seriesId", id}, {"occurrenceDate", "2024-01-04"}, {"done", true}})
                    .is_null());
    // Skipped on purpose: the loop below edits this occurrence too, and the edit turns the skip
    // into a move.
    add_exception(id, "2024-01-08", "skip");
    // A copy of the whole row, compared after the edits to show that no column of the series was
    // touched.
    const auto before = dump("SELECT * FROM agenda_series");
    // The input's kind, colour, recurrence and all-day flag are not used; time and duration are
    // dropped for an all-day series.
    const auto edit = input({{"kind", "whatever"},
                             {"color", "bad"},
                             {"freq", "?"},
                             {"startDate", "2024-01-05"},
                             {"title", " Spostato "},
                             {"notes", " n "},
                             {"startTime", "25:00"}});
    // Both occurrences are moved to 2024-01-05: the form's startDate is the new day, while the
    // date passed beside the scope says which occurrence is meant.
    for (const char* d : {"2024-01-04", "2024-01-08"}) {
        auto r = series::update(conn(), id, edit, "one", std::string(d), NOW);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->id, id);
    }
    EXPECT_EQ(dump("SELECT * FROM agenda_series"), before);
    // Title and notes arrive trimmed, and 25:00 is stored as no time at all. The first row still
    // has the done mark set before the edit; the second never had one. The parentheses around V
    // are needed because the preprocessor would split the braces at their commas.
    EXPECT_EQ(
        exceptions(id),
        (V{"2024-01-04|move|2024-01-05|\u2205|\u2205|Spostato|n|" + std::string(NOW) +
               "|\u2205|\u2205|\u2205",
           "2024-01-08|move|2024-01-05|\u2205|\u2205|Spostato|n|\u2205|\u2205|\u2205|\u2205"}));

    // A timed series checks the time; a blank title is refused.
    const auto timed = create(input());
    // The same form now fails on its time. Whether the time counts is decided by the stored
    // series, which is timed here, and not by the flag in the form.
    auto bad_time = series::update(conn(), timed, edit, "one", std::string("2024-01-04"), NOW);
    ASSERT_FALSE(bad_time);
    EXPECT_EQ(bad_time.error().message, "ora non valida: 25:00");
    auto no_title = series::update(conn(), timed, input({{"title", " "}}), "one",
                                   std::string("2024-01-04"), NOW);
    ASSERT_FALSE(no_title);
    EXPECT_EQ(no_title.error().message, "il titolo e' obbligatorio");
}

// A lesson override is stored only where it differs from the series, so an equal value leaves the
// column NULL. The references of the edit are still checked first, as the refusals at the end
// show.
TEST_F(ScopesTest, OneEditOfALessonStoresOnlyDifferingOverrides) {
    const Json course =
        ok("crm_course_create",
           {{"input", {{"name", "Yoga"}, {"defaultCapacity", 10}, {"defaultDurationMin", 60}}}});
    const auto room_a = ok("crm_room_create", {{"input", {{"name", "A"}}}})["id"];
    const auto room_b = ok("crm_room_create", {{"input", {{"name", "B"}}}})["id"];
    const auto room_old =
        ok("crm_room_create", {{"input", {{"name", "C"}, {"archived", true}}}})["id"];
    const auto coach = ok("crm_instructor_create", {{"input", {{"name", "Dario"}}}})["id"];
    // The values of the series itself; each edit below starts from them and changes a few.
    const Json lesson = {{"kind", "lesson"},
                         {"courseId", course["id"]},
                         {"roomId", room_a},
                         {"instructorId", coach},
                         {"capacity", 12}};
    const auto id = create(input(lesson));
    // Edits one lesson with `patch` laid over the series' own values. A null takes the key out, so
    // the form reaches update without that field.
    auto one = [&](const Json& patch, const char* date) {
        Json p = lesson;
        p.merge_patch(patch);
        return series::update(conn(), id, input(p), "one", std::string(date), NOW);
    };
    ASSERT_TRUE(one(Json::object(), "2024-01-01"));
    // Room B and 8 places differ from room A and 12, so they are stored. An instructor left out
    // ends as NULL in its column, just like one that is unchanged.
    ASSERT_TRUE(
        one({{"roomId", room_b}, {"capacity", 8}, {"instructorId", nullptr}}, "2024-01-04"));
    ASSERT_TRUE(one({{"roomId", nullptr}}, "2024-01-08"));
    EXPECT_EQ(dump("SELECT original_date, room_id, instructor_id, capacity FROM agenda_exceptions "
                   "ORDER BY original_date"),
              (V{"2024-01-01|\u2205|\u2205|\u2205", "2024-01-04|" + room_b.dump() + "|\u2205|8",
                 "2024-01-08|\u2205|\u2205|\u2205"}));
    struct Refusal {
        Json patch;
        const char* code;
        const char* message;
    };
    const Refusal refusals[] = {
        {{{"capacity", nullptr}}, "crm/invalid-input", "servono i posti della lezione"},
        {{{"capacity", 0}}, "crm/invalid-input", "posti fuori dai limiti (1-999)"},
        {{{"roomId", room_old}}, "crm/room-archived", "la sala e' archiviata"},
        {{{"instructorId", 999}}, "crm/instructor-not-found", "istruttore inesistente"},
    };
    // Every refusal aims at 2024-01-11, a valid occurrence, so the error can come only from the
    // patched field and not from the date.
    for (const auto& r : refusals) {
        auto e = one(r.patch, "2024-01-11");
        ASSERT_FALSE(e) << r.message;
        EXPECT_EQ(e.error(), crm::CrmError(r.code, r.message));
    }
    // The series' own room stays usable for one lesson after it was archived.
    exec("UPDATE crm_rooms SET archived_at = 'x'");
    EXPECT_TRUE(one(Json::object(), "2024-01-11"));
}

// Deleting one occurrence overwrites its exception instead of adding to it, so nothing of an
// earlier move or done mark is left behind the skip.
TEST_F(ScopesTest, OneDeleteLeavesABareSkip) {
    const auto id = create(input(
        {{"kind", "task"}, {"allDay", true}, {"startTime", nullptr}, {"durationMin", nullptr}}));
    ASSERT_TRUE(series::update(conn(), id,
                               input({{"startDate", "2024-01-05"},
                                      {"allDay", true},
                                      {"startTime", nullptr},
                                      {"durationMin", nullptr}}),
                               "one", std::string("2024-01-04"), NOW));
    // The occurrence is still named by its original date, 2024-01-04, although it now takes place
    // on the 5th.
    ok("crm_occurrence_set_done",
       {{"seriesId", id}, {"occurrenceDate", "2024-01-04"}, {"done", true}});
    ASSERT_TRUE(series::remove(conn(), id, "one", std::string("2024-01-04")));
    EXPECT_EQ(exceptions(id),
              V{"2024-01-04|skip|\u2205|\u2205|\u2205|\u2205|\u2205|\u2205|\u2205|\u2205|\u2205"});
    // following keeps what lies before D.
    ASSERT_TRUE(series::remove(conn(), id, "following", std::string("2024-01-04")));
    EXPECT_EQ(dump("SELECT until_date, count FROM agenda_series"), V{"2024-01-03|\u2205"});
    EXPECT_TRUE(exceptions(id).empty());
}

// A rewrite of the whole series keeps its id and created_at and then drops the exceptions whose
// original date the new rule does not give.
TEST_F(ScopesTest, AllRewritesTheRowAndDropsExceptionsOffTheNewRule) {
    const auto id = create(input({{"byWeekday", {"MO", "WE"}}}));
    add_exception(id, "2024-01-08", "skip");                // Monday
    add_exception(id, "2024-01-10", "move", "2024-01-12");  // Wednesday
    add_exception(id, "2024-01-15", "keep");                // Monday
    // The date is deliberately not a date, since "all" never reads it, and the time lies years
    // ahead so that a created_at overwritten by mistake would show.
    auto r = series::update(conn(), id, input({{"byWeekday", {"TU", "WE"}}, {"title", "Nuovo"}}),
                            "all", std::string("not looked at"), "2030-01-01T00:00:00Z");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->by_weekday, (std::vector<std::string>{"TU", "WE"}));
    EXPECT_EQ(r->created_at, NOW);
    // Wednesday is in both rules, so the move of the 10th stays. The two Monday rows go, whatever
    // their action.
    EXPECT_EQ(dump("SELECT original_date, action FROM agenda_exceptions"), V{"2024-01-10|move"});

    // A refused rewrite changes nothing; a stored interval with no meaning reads as 1
    // (crm/stored.hpp), and a rewrite of the whole series writes the form's.
    EXPECT_FALSE(series::update(conn(), id, input({{"title", ""}}), "all", std::nullopt, NOW));
    exec("UPDATE agenda_series SET interval = 0");
    // The form names no interval and so carries the default of 1, which replaces the stored 0.
    auto mended = series::update(conn(), id, input(), "all", std::nullopt, NOW);
    ASSERT_TRUE(mended) << mended.error().message;
    EXPECT_EQ(dump("SELECT interval FROM agenda_series"), V{"1"});
    auto gone = series::remove(conn(), 999, "all", std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "crm/series-not-found");
}

// scope_of works on a rule alone, without a database. For a repeating rule it looks at the scope
// word first, then at whether a date is given, then at whether it is a real date, and last at
// whether it is an occurrence.
TEST(ScopeOfTest, ResolutionInOrder) {
    crm::agenda::recurrence::Rule weekly;
    weekly.start_date = day("2024-01-01");
    weekly.freq = crm::agenda::recurrence::Freq::weekly;
    // Weekdays are numbered from Monday as 1, so this is Monday and Thursday.
    weekly.by_weekday = {1, 4};
    using R = series::ResolvedScope;
    const std::optional<std::string> none;
    auto s = [](const char* t) { return std::optional<std::string>(t); };
    EXPECT_EQ(series::scope_of(weekly, "all", s("garbage")), (R{Scope::all, std::nullopt}));
    EXPECT_EQ(series::scope_of(weekly, "one", s("2024-01-04")), (R{Scope::one, day("2024-01-04")}));
    EXPECT_EQ(series::scope_of(weekly, "following", s("2024-01-04")),
              (R{Scope::following, day("2024-01-04")}));
    // The first occurrence has nothing before it, so the answer is "all" and the date is dropped.
    EXPECT_EQ(series::scope_of(weekly, "following", s("2024-01-01")),
              (R{Scope::all, std::nullopt}));
    // A rule left at its default frequency does not repeat, which is why even "bogus" without a
    // date resolves to the whole series.
    crm::agenda::recurrence::Rule single;
    single.start_date = day("2024-01-01");
    EXPECT_EQ(series::scope_of(single, "bogus", none), (R{Scope::all, std::nullopt}));

    // One row for each step that can fail, in the order of the checks. The words are matched with
    // their case, so "ONE" is unknown; 2024 has a 29 but no 30 February; 2024-01-02 is a Tuesday.
    const std::tuple<const char*, std::optional<std::string>, crm::CrmError> errors[] = {
        {"ONE", s("2024-01-04"), {"crm/invalid-input", "portata sconosciuta: ONE"}},
        {"one", none, {"crm/invalid-input", "serve la data dell'occorrenza"}},
        {"following",
         s("2024-02-30"),
         {"crm/invalid-date", "data non valida in occurrenceDate: \u00ab2024-02-30\u00bb"}},
        {"one", s("2024-01-02"), {"crm/occurrence-not-found", "nessuna occorrenza il 2024-01-02"}},
    };
    for (const auto& [scope, date, error] : errors) {
        auto r = series::scope_of(weekly, scope, date);
        ASSERT_FALSE(r) << error.message;
        EXPECT_EQ(r.error(), error);
    }
}

// A done mark lives in done_at of the exception row, so marking may create a row and unmarking may
// delete it. Both the refusals and the changes go through the command.
TEST_F(ScopesTest, DoneMarksOfTasks) {
    const auto generic = create(input());
    const auto task = create(input(
        {{"kind", "task"}, {"allDay", true}, {"startTime", nullptr}, {"durationMin", nullptr}}));
    // Passes `now` on to the command, so that a test can tell a second mark from the first by its
    // time.
    auto set = [&](std::int64_t id, const char* date, bool done, std::string_view now = NOW) {
        return call("crm_occurrence_set_done",
                    {{"seriesId", id}, {"occurrenceDate", date}, {"done", done}}, now);
    };
    // The date is bad as well, but the kind of the series is judged first. The next check sends
    // the same date for a task and gets the error of the date.
    EXPECT_EQ(set(generic, "2024-02-30", true).error(),
              crm::CrmError("crm/invalid-input", "solo i promemoria si segnano come fatti"));
    EXPECT_EQ(set(task, "2024-02-30", true).error(),
              crm::CrmError("crm/invalid-date",
                            "data non valida in occurrenceDate: \u00ab2024-02-30\u00bb"));
    EXPECT_EQ(set(task, "2024-01-02", true).error().code, "crm/occurrence-not-found");
    EXPECT_EQ(set(999, "2024-01-01", true).error().code, "crm/series-not-found");
    // A skipped occurrence cannot be marked, although the rule still gives its date.
    add_exception(task, "2024-01-08", "skip");
    EXPECT_EQ(set(task, "2024-01-08", true).error(),
              crm::CrmError("crm/occurrence-not-found", "nessuna occorrenza il 2024-01-08"));

    ASSERT_TRUE(set(task, "2024-01-01", true));
    // Marking again is not refused; it replaces the time of the first mark.
    ASSERT_TRUE(set(task, "2024-01-01", true, "2024-06-02T00:00:00Z"));
    EXPECT_EQ(dump("SELECT action, done_at FROM agenda_exceptions WHERE original_date = "
                   "'2024-01-01'"),
              V{"keep|2024-06-02T00:00:00Z"});
    ASSERT_TRUE(set(task, "2024-01-01", false));
    // A "keep" without a done mark says nothing about its occurrence, so the row is deleted rather
    // than left empty.
    EXPECT_EQ(int_of("SELECT count(*) FROM agenda_exceptions WHERE original_date = '2024-01-01'"),
              0);
    ASSERT_TRUE(set(task, "2024-01-11", false));  // never marked: nothing to do

    // A move stays a move when marked and unmarked.
    add_exception(task, "2024-01-04", "move", "2024-01-06");
    ASSERT_TRUE(set(task, "2024-01-04", true));
    EXPECT_EQ(dump("SELECT action, date, done_at FROM agenda_exceptions WHERE original_date = "
                   "'2024-01-04'"),
              V{"move|2024-01-06|" + std::string(NOW)});
    auto marked = series::exceptions_of(conn(), task);
    ASSERT_TRUE(marked);
    // The move of the 4th and the skip of the 8th; the row of the 1st was deleted when its mark
    // was removed. They come by original date, so index 0 is the move.
    ASSERT_EQ(marked->size(), 2u);
    EXPECT_TRUE((*marked)[0].done);
    // Unlike a bare keep, a move still holds a change of its own, so its row must stay and only
    // done_at is cleared.
    ASSERT_TRUE(set(task, "2024-01-04", false));
    EXPECT_EQ(dump("SELECT action, date, done_at FROM agenda_exceptions WHERE original_date = "
                   "'2024-01-04'"),
              V{"move|2024-01-06|\u2205"});
}

// Reads exceptions for all series at once, grouped by series id, and for one series. Stored dates
// that cannot be parsed must not make either the reading or the test data unusable.
TEST_F(ScopesTest, ExceptionRowsReadBack) {
    const auto a = create(input());
    const auto b = create(input());
    add_exception(a, "2024-01-08", "skip");
    add_exception(b, "2024-01-04", "move", "2024-01-05");
    // Added after the later date of the same series, so the checks below show that the rows come
    // back by original date and not by insertion.
    add_exception(a, "2024-01-01", "keep");
    auto all = series::all_exceptions(conn());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    ASSERT_EQ(all->at(a).size(), 2u);
    EXPECT_EQ(all->at(a)[0].original_date, day("2024-01-01"));
    EXPECT_EQ(all->at(a)[1].action, crm::agenda::recurrence::Action::skip);
    EXPECT_EQ(all->at(b)[0].date, day("2024-01-05"));

    // A stored day with no meaning (crm/stored.hpp): a move to it is no move; an exception of it
    // applies to no occurrence and is left out.
    exec("UPDATE agenda_exceptions SET date = '5 gennaio' WHERE series_id = " + std::to_string(b));
    auto moved = series::exceptions_of(conn(), b);
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->size(), 1u);
    // The row itself is still returned, just without a target day.
    EXPECT_EQ(moved->at(0).date, std::nullopt);
    exec("UPDATE agenda_exceptions SET original_date = 'ieri' WHERE series_id = " +
         std::to_string(b));
    auto none = series::exceptions_of(conn(), b);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
