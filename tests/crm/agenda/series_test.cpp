// Agenda series: reading SeriesInput, the validation rules in their order through
// crm_series_create, what is stored and answered, and reading stored rows back as rules.

#include "crm/agenda/series.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crm/agenda/agenda_fixture.hpp"

namespace {

using namespace agenda_fixture;
namespace series = crm::agenda::series;
using series::SeriesInput;

// Decodes without a database or a command, so the errors are the decoder's own text, without the
// prefix that the command puts before them.
crm::json_read::Read<SeriesInput> read(Json v) {
    return crm::json_read::read<SeriesInput>(std::move(v));
}

// The five required fields and nothing else. Tests add to it or take from it, so a field that
// becomes required must be added here too.
Json minimal() {
    return {{"kind", "generic"},
            {"title", "Riunione"},
            {"startDate", "2024-03-01"},
            {"allDay", true},
            {"freq", "none"}};
}

// The object form: which fields may be absent, what they default to, and the exact text of each
// refusal.
TEST(SeriesInputTest, ObjectFormDefaultsAndRefusals) {
    auto r = read(minimal());
    ASSERT_TRUE(r) << r.error();
    // Fields not set here keep the defaults of the struct, so the comparison also covers every
    // optional field that the decoder should have left alone.
    SeriesInput expected;
    expected.kind = "generic";
    expected.title = "Riunione";
    expected.start_date = "2024-03-01";
    expected.all_day = true;
    expected.freq = "none";
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(r->interval, 1);

    // Unknown keys are ignored whatever their type, and a null in an optional field counts as
    // absent. The result must therefore equal that of the bare form.
    Json extra = minimal();
    extra["ends"] = "never";
    extra["memberName"] = 5;
    extra["capacity"] = nullptr;
    EXPECT_EQ(read(extra).value_or(SeriesInput{}), expected);

    // A change to the minimal form with the full text of the refusal it must cause.
    struct Case {
        Json patch;
        const char* message;
    };
    // With title and freq both missing, the title is the one reported. The large integer is 2^64 -
    // 1, which fits an unsigned 64-bit number but lies above the largest i64, 9223372036854775807;
    // it must be refused and not wrap to -1.
    const Case cases[] = {
        {{{"allDay", nullptr}}, "missing field `allDay`"},
        {{{"title", nullptr}, {"freq", nullptr}}, "missing field `title`"},
        {{{"interval", 2.5}}, "invalid type: floating point `2.5`, expected i64"},
        {{{"capacity", "10"}}, "invalid type: string \"10\", expected i64"},
        {{{"memberId", 18446744073709551615ULL}},
         "invalid value: integer `18446744073709551615`, expected i64"},
        {{{"byWeekday", Json::array({"MO", 1})}}, "invalid type: integer `1`, expected a string"},
        {{{"allDay", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        Json v = minimal();
        // Here a null in the patch takes the key away, so these cases test a missing field and not
        // a null one.
        v.merge_patch(c.patch);
        auto bad = read(v);
        ASSERT_FALSE(bad) << c.message;
        EXPECT_EQ(bad.error(), c.message);
    }
    // null is refused where the field has a default instead of being optional.
    for (const char* key : {"notes", "interval", "byWeekday"}) {
        Json v = minimal();
        // Assigned directly because a merge patch would remove the key; the decoder has to see a
        // real null.
        v[key] = nullptr;
        auto bad = read(v);
        ASSERT_FALSE(bad) << key;
        // Only the beginning is compared, since the rest names the expected type, which is not the
        // same for the three fields.
        EXPECT_TRUE(bad.error().starts_with("invalid type: unit value, expected ")) << bad.error();
    }
}

// The array form gives the fields by position. Null stands for an absent optional field, and the
// positions after the last required one may be left off.
TEST(SeriesInputTest, ArrayFormReportsTheFirstMissingRequiredPosition) {
    // The shortest complete array. The required fields stand at positions 0 (kind), 2 (title), 6
    // (startDate), 7 (allDay) and 11 (freq); the empty string at 3 is the notes, which take no
    // null.
    Json twelve = Json::array({"generic", nullptr, "Riunione", "", nullptr, nullptr, "2024-03-01",
                               true, nullptr, nullptr, nullptr, "none"});
    auto r = read(twelve);
    ASSERT_TRUE(r) << r.error();
    // Both forms of the same event must decode to equal values.
    EXPECT_EQ(*r, read(minimal()).value());

    // Cuts the array to `keep` elements. The length in the error is the position of the first
    // required field that is missing, not the number of elements sent: with 5 elements, position 5
    // is optional and passed over, so the message says 6.
    for (std::size_t keep : {0u, 1u, 2u, 5u, 6u, 7u, 11u}) {
        Json shorter = Json::array();
        for (std::size_t i = 0; i < keep; ++i) shorter.push_back(twelve[i]);
        const std::size_t missing = keep <= 0   ? 0
                                    : keep <= 2 ? 2
                                    : keep <= 6 ? 6
                                    : keep <= 7 ? 7
                                                : 11;
        auto bad = read(shorter);
        ASSERT_FALSE(bad) << keep;
        EXPECT_EQ(bad.error(), "invalid length " + std::to_string(missing) +
                                   ", expected struct SeriesInput with 20 elements");
    }
    // Twelve elements and eight more make the full twenty. Positions 12 and 13, interval and
    // byWeekday, have defaults but refuse null, so they get real values.
    Json full = twelve;
    for (int i = 0; i < 8; ++i) full.push_back(nullptr);
    full[12] = 1;
    full[13] = Json::array();
    EXPECT_TRUE(read(full));
    // The twenty-first element is one too many, even though it is null.
    full.push_back(nullptr);
    EXPECT_EQ(read(full).error(), "invalid length 21, expected fewer elements in array");
    // A wrong element before the short end is reported first.
    EXPECT_EQ(read(Json::array({"generic", 1})).error(),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(read(Json("x")).error(), "invalid type: string \"x\", expected struct SeriesInput");
}

// Fixture that goes through the commands, so decoding, validation, storage and the answer are
// tested together. The helpers create the courses, rooms and instructors that a lesson refers to.
class SeriesTest : public AgendaDb {
  protected:
    // A timed generic single event; `patch` is merged in (null removes a key).
    Json input(const Json& patch = Json::object()) const {
        Json v = {{"kind", "generic"}, {"title", "Corso"},     {"startDate", "2024-03-01"},
                  {"allDay", false},   {"startTime", "09:00"}, {"durationMin", 60},
                  {"freq", "none"}};
        v.merge_patch(patch);
        return v;
    }
    // Hands back the result as it is, refusals included, for the tests that look at the error.
    crm::Result<Json> create(const Json& in) const {
        return call("crm_series_create", {{"input", in}});
    }
    // Creates a course and returns its id. The archived one is created active and then archived by
    // an update, which sends the whole form again together with the flag.
    std::int64_t course(bool archived = false) const {
        Json c = ok(
            "crm_course_create",
            {{"input", {{"name", "Yoga"}, {"defaultCapacity", 10}, {"defaultDurationMin", 60}}}});
        if (archived)
            ok("crm_course_update", {{"id", c["id"]},
                                     {"input",
                                      {{"name", "Yoga"},
                                       {"defaultCapacity", 10},
                                       {"defaultDurationMin", 60},
                                       {"archived", true}}}});
        return c["id"].get<std::int64_t>();
    }
    // Rooms, and instructors below, take the archived flag when they are created, so one call is
    // enough.
    std::int64_t room(bool archived = false) const {
        return ok("crm_room_create", {{"input", {{"name", "Sala"}, {"archived", archived}}}})["id"]
            .get<std::int64_t>();
    }
    std::int64_t instructor(bool archived = false) const {
        return ok("crm_instructor_create",
                  {{"input", {{"name", "Dario"}, {"archived", archived}}}})["id"]
            .get<std::int64_t>();
    }
};

// Validation stops at the first broken rule, so the order of the rules is part of what the caller
// sees. Several cases break two rules at once to pin which is reported; moving a check in the
// validation can fail them even if its message is unchanged.
TEST_F(SeriesTest, ValidationRulesInOrder) {
    const auto active = member("Rossi");
    const auto archived = member("Bianchi", true);
    const auto yoga = course();
    const auto closed_course = course(true);
    const auto closed_room = room(true);
    const auto closed_instructor = instructor(true);
    // Valid bases for the two kinds with required references. Each case spoils one or two fields,
    // so that an error can be traced to them.
    const Json appointment = {{"kind", "appointment"}, {"memberId", active}, {"category", "pt"}};
    const Json lesson = {{"kind", "lesson"}, {"courseId", yoga}, {"capacity", 10}};
    // Lays `b` over a copy of the base. A null in `b` is used up here: it removes the key from the
    // patch and does not reach input(). That works for memberId or capacity, which the default
    // form lacks, but a startTime of null given this way would leave the default 09:00 in place.
    auto with = [](Json a, const Json& b) {
        a.merge_patch(b);
        return a;
    };
    struct Case {
        Json patch;
        const char* code;
        std::string message;
    };
    const std::string inv = "crm/invalid-input";
    const std::string rec = "crm/invalid-recurrence";
    // The cases follow the order of the checks: title, kind and its references, start date, times,
    // colour, recurrence. A blank title wins over a bad kind, and two given ends win over the bad
    // value of either. An event must end by midnight: 23:01 is minute 1381, and 60 more make 1441,
    // one above 1440. For an all-day event even an empty startTime counts as a time, while for a
    // timed one a blank counts as missing.
    const Case cases[] = {
        {{{"title", " \t "}, {"kind", "bad"}}, "crm/invalid-input", "il titolo e' obbligatorio"},
        {{{"kind", "Lesson"}}, "crm/invalid-input", "tipo di evento sconosciuto: Lesson"},
        {{{"category", "pt"}}, "crm/invalid-input", "solo gli appuntamenti hanno una categoria"},
        {with(appointment, {{"memberId", nullptr}}), "crm/invalid-input",
         "l'appuntamento richiede un iscritto"},
        {with(appointment, {{"memberId", 999}}), "crm/member-not-found", "iscritto inesistente"},
        {with(appointment, {{"memberId", archived}}), "crm/member-archived",
         "l'iscritto e' archiviato"},
        {with(appointment, {{"category", nullptr}}), "crm/invalid-input",
         "categoria dell'appuntamento non valida"},
        {with(appointment, {{"category", "PT"}}), "crm/invalid-input",
         "categoria dell'appuntamento non valida"},
        {with(appointment, {{"capacity", 3}}), "crm/invalid-input",
         "solo le lezioni hanno corso, sala, istruttore e posti"},
        {with(lesson, {{"courseId", nullptr}}), "crm/invalid-input",
         "la lezione richiede un corso"},
        {with(lesson, {{"courseId", 999}}), "crm/course-not-found", "corso inesistente"},
        {with(lesson, {{"courseId", closed_course}}), "crm/course-archived",
         "il corso e' archiviato"},
        {with(lesson, {{"allDay", true}, {"capacity", nullptr}}), "crm/invalid-input",
         "una lezione ha un orario"},
        {with(lesson, {{"capacity", nullptr}}), "crm/invalid-input",
         "servono i posti della lezione"},
        {with(lesson, {{"capacity", 1000}}), "crm/invalid-input", "posti fuori dai limiti (1-999)"},
        {with(lesson, {{"roomId", 999}}), "crm/room-not-found", "sala inesistente"},
        {with(lesson, {{"roomId", closed_room}, {"memberId", active}}), "crm/room-archived",
         "la sala e' archiviata"},
        {with(lesson, {{"instructorId", closed_instructor}}), "crm/instructor-archived",
         "l'istruttore e' archiviato"},
        {with(lesson, {{"memberId", active}, {"startDate", "x"}}), "crm/invalid-input",
         "una lezione non ha un iscritto: si prenota"},
        {{{"memberId", 999}}, "crm/member-not-found", "iscritto inesistente"},
        {{{"roomId", 1}},
         "crm/invalid-input",
         "solo le lezioni hanno corso, sala, istruttore e posti"},
        {{{"startDate", "2024-02-30"}},
         "crm/invalid-date",
         "data non valida in startDate: \u00ab2024-02-30\u00bb"},
        {{{"allDay", true}, {"startTime", ""}, {"durationMin", nullptr}},
         "crm/invalid-input",
         "un evento di tutto il giorno non ha orario"},
        {{{"allDay", true}, {"startTime", nullptr}, {"durationMin", nullptr}, {"days", 367}},
         "crm/invalid-input",
         "giorni fuori dai limiti (1-366)"},
        {{{"days", 1}}, "crm/invalid-input", "un evento a orario non ha giorni"},
        {{{"startTime", "  "}}, "crm/invalid-input", "serve l'ora d'inizio"},
        {{{"startTime", " 9:00 "}}, "crm/invalid-input", "ora non valida: 9:00"},
        {{{"startTime", "24:00"}}, "crm/invalid-input", "ora non valida: 24:00"},
        {{{"durationMin", nullptr}}, "crm/invalid-input", "serve la durata"},
        {{{"durationMin", 4}}, "crm/invalid-input", "durata fuori dai limiti (5-1440 minuti)"},
        {{{"durationMin", 1441}}, "crm/invalid-input", "durata fuori dai limiti (5-1440 minuti)"},
        {{{"startTime", "23:01"}}, "crm/invalid-input", "l'evento deve finire entro mezzanotte"},
        {{{"kind", "task"}, {"startTime", nullptr}}, "crm/invalid-input", "serve l'ora d'inizio"},
        {{{"kind", "task"}}, "crm/invalid-input", "un promemoria dura tutto un giorno"},
        {{{"kind", "task"},
          {"allDay", true},
          {"startTime", nullptr},
          {"durationMin", nullptr},
          {"days", 2}},
         "crm/invalid-input",
         "un promemoria dura tutto un giorno"},
        {{{"color", "#12345"}}, "crm/invalid-input", "colore non valido: #12345"},
        {{{"color", " A1B2C3 "}}, "crm/invalid-input", "colore non valido: A1B2C3"},
        {{{"freq", "WEEKLY"}}, "crm/invalid-recurrence", "frequenza sconosciuta"},
        {{{"freq", "daily"}, {"interval", 100}},
         "crm/invalid-recurrence",
         "intervallo fuori dai limiti (1-99)"},
        {{{"freq", "weekly"}, {"byWeekday", {"MO", "mo"}}},
         "crm/invalid-recurrence",
         "giorno della settimana sconosciuto"},
        {{{"freq", "weekly"}},
         "crm/invalid-recurrence",
         "i giorni della settimana valgono solo, e sono obbligatori, per le serie settimanali"},
        {{{"freq", "daily"}, {"byWeekday", {"MO"}}},
         "crm/invalid-recurrence",
         "i giorni della settimana valgono solo, e sono obbligatori, per le serie settimanali"},
        {{{"freq", "daily"}, {"untilDate", "x"}, {"count", 0}},
         "crm/invalid-recurrence",
         "una serie finisce a una data oppure dopo un numero di volte, non entrambe"},
        {{{"freq", "daily"}, {"untilDate", "x"}},
         "crm/invalid-date",
         "data non valida in untilDate: \u00abx\u00bb"},
        {{{"freq", "daily"}, {"untilDate", "2024-02-29"}},
         "crm/invalid-recurrence",
         "la fine della serie precede l'inizio"},
        {{{"freq", "daily"}, {"count", 1001}},
         "crm/invalid-recurrence",
         "numero di ripetizioni fuori dai limiti (1-1000)"},
        {{{"freq", "daily"}, {"count", 0}},
         "crm/invalid-recurrence",
         "numero di ripetizioni fuori dai limiti (1-1000)"},
        {{{"interval", 2}},
         "crm/invalid-recurrence",
         "un evento singolo non ha regola di ripetizione"},
        {{{"count", 1}},
         "crm/invalid-recurrence",
         "un evento singolo non ha regola di ripetizione"},
    };
    for (const auto& c : cases) {
        // The patch is merged into the timed single event, so a case that needs no time or
        // duration has to remove them itself.
        auto r = create(input(c.patch));
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().code, c.code) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
    // A refused form must leave no row behind, whichever rule refused it.
    EXPECT_EQ(int_of("SELECT count(*) FROM agenda_series"), 0);

    // Missing allDay is the decoder's refusal, before any rule.
    Json no_all_day = input();
    no_all_day.erase("allDay");
    auto r = create(no_all_day);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "crm/invalid-input");
    EXPECT_EQ(r.error().message, "argomenti non validi: missing field `allDay`");
    // The first number is how many elements are kept, the second the position the message must
    // name. Five elements end before startDate at 6; eleven lack just the frequency at 11.
    for (auto [n, p] : {std::pair{11, 11}, std::pair{5, 6}}) {
        Json arr = Json::array({"generic", nullptr, "Corso", "", nullptr, nullptr, "2024-03-01",
                                false, "09:00", 60, nullptr, "none"});
        // Leaves the first n elements. The array is built anew in each round, so the cuts do not
        // add up.
        arr.erase(arr.begin() + n, arr.end());
        auto bad = create(arr);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message, "argomenti non validi: invalid length " + std::to_string(p) +
                                           ", expected struct SeriesInput with 20 elements");
    }
}

// What is stored is the cleaned value, and the answer shows what was stored. Several fields sit
// right on a limit, so the test also proves that the limits themselves are accepted.
TEST_F(SeriesTest, StoresTrimmedNormalisedValuesAndAnswersThem) {
    const auto archived = member("Bianchi", true);
    // The title ends in a no-break space, which must be trimmed like a plain one. 23:00 with 60
    // minutes ends exactly at minute 1440 and is accepted. The end date equals the start, a
    // Friday, so the series is valid with a single day.
    const Json s = ok("crm_series_create", {{"input", input({{"title", "  Pilates \u00a0"},
                                                             {"notes", "   "},
                                                             {"category", "  "},
                                                             {"color", " #aBc123 "},
                                                             {"startTime", " 23:00 "},
                                                             {"freq", "weekly"},
                                                             {"byWeekday", {"FR", "MO", "FR"}},
                                                             {"untilDate", "2024-03-01"}})}});
    EXPECT_EQ(s["title"], "Pilates");
    // Blank notes become an empty string, while a blank category becomes null. That is also why
    // this generic event is not refused for having a category.
    EXPECT_EQ(s["notes"], "");
    EXPECT_TRUE(s["category"].is_null());
    // Trimmed, but the case of the hex digits stays as typed.
    EXPECT_EQ(s["color"], "#aBc123");
    EXPECT_EQ(s["startTime"], "23:00");
    EXPECT_EQ(s["durationMin"], 60);
    EXPECT_TRUE(s["days"].is_null());
    // Given as FR, MO, FR: the repeated day is dropped and the rest put in the order of the week.
    EXPECT_EQ(s["byWeekday"], Json::array({"MO", "FR"}));
    EXPECT_EQ(s["untilDate"], "2024-03-01");
    EXPECT_EQ(s["createdAt"], NOW);
    EXPECT_EQ(s["interval"], 1);
    // In the table the weekdays are one text joined by commas, in the same order as in the answer.
    EXPECT_EQ(dump("SELECT by_weekday, category, color FROM agenda_series"),
              (std::vector<std::string>{"MO,FR|\u2205|#aBc123"}));

    // All-day without days stores 1; a task may name an archived member; limits accepted.
    const Json task = ok("crm_series_create", {{"input", input({{"kind", "task"},
                                                                {"allDay", true},
                                                                {"startTime", nullptr},
                                                                {"durationMin", nullptr},
                                                                {"memberId", archived},
                                                                {"freq", "daily"},
                                                                {"count", 1000}})}});
    EXPECT_EQ(task["days"], 1);
    EXPECT_TRUE(task["startTime"].is_null());
    EXPECT_EQ(task["memberId"], archived);
    EXPECT_EQ(task["count"], 1000);
    // Reading the series back must give the same object that its creation answered, field for
    // field.
    EXPECT_EQ(ok("crm_series_get", {{"id", task["id"]}}), task);
    // An appointment needs an active member and a known category; the spaces around the category
    // are removed before it is checked. 366 is the highest number of days.
    const Json appt = ok("crm_series_create", {{"input", input({{"kind", "appointment"},
                                                                {"memberId", member("Verdi")},
                                                                {"category", " trial "},
                                                                {"allDay", true},
                                                                {"startTime", nullptr},
                                                                {"durationMin", nullptr},
                                                                {"days", 366}})}});
    EXPECT_EQ(appt["category"], "trial");
    EXPECT_EQ(appt["days"], 366);

    auto missing = call("crm_series_get", {{"id", 999}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), crm::CrmError("crm/series-not-found", "serie inesistente"));
}

// Editing a lesson must not fail because its course, room or instructor was archived in the
// meantime. The exemption covers the references the series already has and not a new choice.
TEST_F(SeriesTest, LessonKeepsItsArchivedReferencesOnEdit) {
    const auto yoga = course();
    const auto r1 = room();
    const auto i1 = instructor();
    const Json lesson = input({{"kind", "lesson"},
                               {"courseId", yoga},
                               {"roomId", r1},
                               {"instructorId", i1},
                               {"capacity", 12},
                               {"freq", "weekly"},
                               {"byWeekday", {"FR"}}});
    const Json s = ok("crm_series_create", {{"input", lesson}});
    EXPECT_EQ(s["courseId"], yoga);
    EXPECT_EQ(s["capacity"], 12);
    // Archive course, room and instructor after the lesson chose them.
    exec("UPDATE crm_courses SET archived_at = '2024-05-01T00:00:00Z'");
    exec("UPDATE crm_rooms SET archived_at = '2024-05-01T00:00:00Z'");
    exec("UPDATE crm_instructors SET archived_at = '2024-05-01T00:00:00Z'");
    auto stored = series::get(conn(), s["id"].get<std::int64_t>());
    ASSERT_TRUE(stored);
    auto in = crm::json_read::read<SeriesInput>(Json(lesson));
    ASSERT_TRUE(in);
    // With the stored series as third argument, a reference equal to the stored one passes
    // although it is archived.
    EXPECT_TRUE(series::validate(conn(), *in, &*stored));
    // Without it the form is judged as a new lesson. All three references are archived by now, and
    // the course is checked first.
    auto fresh = series::validate(conn(), *in);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().code, "crm/course-archived");

    // Archived like the lesson's own room but with another id, so the exemption does not reach it.
    // Course and instructor are unchanged and still pass.
    const auto other_room = room(true);
    in->room_id = other_room;
    auto moved = series::validate(conn(), *in, &*stored);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, "crm/room-archived");
}

// Rows that the validation would never write must still be readable. They are inserted with SQL
// and then followed through get, rule_of and the search for the first occurrence.
TEST_F(SeriesTest, StoredRowsReadBackAsRules) {
    exec("PRAGMA ignore_check_constraints = ON");  // a frequency the table would refuse
    // Row 1 has an empty and an unknown weekday, row 2 a lower-case one, row 3 an interval of 0,
    // row 4 a month 13 and row 5 a capital in the frequency. Row 6 follows on its own because it
    // alone sets an end date.
    exec(R"(INSERT INTO agenda_series (id, kind, title, start_date, all_day, freq, interval,
            by_weekday, created_at) VALUES
            (1, 'generic', 'a', '2024-01-01', 1, 'weekly', 1, 'MO,,XX', 'x'),
            (2, 'generic', 'b', '2024-01-01', 1, 'weekly', 1, 'mo,XX', 'x'),
            (3, 'generic', 'c', '2024-01-01', 1, 'daily', 0, NULL, 'x'),
            (4, 'generic', 'd', '2024-13-01', 1, 'daily', 1, NULL, 'x'),
            (5, 'generic', 'e', '2024-01-01', 1, 'Daily', 1, NULL, 'x'))");
    exec(R"(INSERT INTO agenda_series (id, kind, title, start_date, all_day, freq, until_date,
            created_at) VALUES (6, 'generic', 'f', '2024-01-01', 1, 'daily', '2024/02/01', 'x'))");
    // Each stored value as the judge of its kind reads it (crm/stored.hpp): weekday codes with
    // one the program does not know read as none (the weekday of the first day), an interval of 0
    // as 1, a start that is no date and a frequency the table would refuse as a rule of no
    // occurrence, an end that is no date as no end. No row fails.
    struct Read {
        int id;
        std::vector<std::string> weekdays;
        std::int64_t interval;
        std::optional<const char*> first;  // the first occurrence; none: the rule has none
        bool until;
    };
    // Rows 1 and 2 give MO because their first day, 2024-01-01, is a Monday, and not because MO
    // could be rescued from the text: row 2 does not contain it. `until` is false even for row 6,
    // whose end uses slashes.
    const Read reads[] = {
        {1, {"MO"}, 1, "2024-01-01", false}, {2, {"MO"}, 1, "2024-01-01", false},
        {3, {}, 1, "2024-01-01", false},     {4, {}, 1, std::nullopt, false},
        {5, {}, 1, std::nullopt, false},     {6, {}, 1, "2024-01-01", false},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.id);
        auto s = series::get(conn(), r.id);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->by_weekday, r.weekdays);
        EXPECT_EQ(s->interval, r.interval);
        auto rule = series::rule_of(*s);
        // rule_of succeeds for rows 4 and 5 as well; their rule simply has no first occurrence, so
        // one bad row cannot stop the reading of the others.
        ASSERT_TRUE(rule);
        const auto first = crm::agenda::recurrence::first(*rule);
        // Both sides are brought to optional strings, so that "no occurrence" and a date are
        // compared in the same way.
        EXPECT_EQ(first ? std::optional(first->to_string()) : std::nullopt,
                  r.first ? std::optional<std::string>(*r.first) : std::nullopt);
        EXPECT_EQ(rule->until_date.has_value(), r.until);
    }
    // A start that is no date reads as an empty string, not as the stored text.
    EXPECT_EQ(series::get(conn(), 4)->start_date, "");
    auto one = series::get(conn(), 1);
    ASSERT_TRUE(one);
    auto every = series::all(conn());
    ASSERT_TRUE(every);
    // Even the rows that have no occurrence are listed, and the last one shows that the list ends
    // with the highest id.
    ASSERT_EQ(every->size(), 6u);
    EXPECT_EQ(every->back().id, 6);
    // The insert sets no number of days; an all-day event without one lasts a single day.
    EXPECT_EQ(series::shape_of(*one).days, 1);
}

// The small helpers are strict on purpose: trimming is the work of opt, and the time and colour
// checks expect text already trimmed.
TEST(SeriesHelpersTest, TimesColoursAndCodes) {
    // Times are minutes from midnight, so the valid range is 0 to 1439. 24:00 is refused below
    // rather than read as 1440.
    EXPECT_EQ(series::parse_time("00:00"), 0);
    EXPECT_EQ(series::parse_time("23:59"), 23 * 60 + 59);
    // Exactly two digits, a colon and two digits. A missing zero, a space in front or a third
    // digit is refused, not repaired.
    for (const char* bad : {"24:00", "9:00", "09:60", "09-00", " 09:00", "09:000", ""})
        EXPECT_EQ(series::parse_time(bad), std::nullopt) << bad;
    // A hash and six hex digits, in either case. The short form and the one with eight digits are
    // not accepted.
    EXPECT_TRUE(series::is_color("#A1b2C3"));
    for (const char* bad : {"A1B2C3", "#A1B2C3FF", "#abc", "#ggg000", " #A1b2C3"})
        EXPECT_FALSE(series::is_color(bad)) << bad;
    // Numbered from Monday as 1 to Sunday as 7, like the weekdays of a rule.
    const std::uint32_t days[] = {1, 5, 7};
    EXPECT_EQ(series::weekday_codes(days), "MO,FR,SU");
    // No weekdays give no value instead of an empty text, so the two cannot be confused in a
    // stored row.
    EXPECT_EQ(series::weekday_codes({}), std::nullopt);
    // opt trims Unicode spaces too, here the ideographic space, and turns a text of nothing but
    // spaces into no value. This is how a blank optional field comes to count as absent.
    EXPECT_EQ(series::opt(std::string("\u3000 x \t")), "x");
    EXPECT_EQ(series::opt(std::string(" \u2003 ")), std::nullopt);
}

}  // namespace
