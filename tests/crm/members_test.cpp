// The member registry through the crm dispatcher on a real database file: cleaning, refusals and
// their order, tax codes, athlete links, update, archive and restore.

#include "crm/members.hpp"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "members_fixture.hpp"

namespace {

using members_fixture::GymDb;
using members_fixture::Json;
using members_fixture::NOW;

using MemberTest = GymDb;

// Follows one input with stray spaces, lower case and an unknown key from the create command to
// the stored row. Cleaning runs before storing, so what comes back is the cleaned value, not the
// typed one.
TEST_F(MemberTest, CreateCleansTheInputAndAnswersSixteenKeys) {
    const Json m = ok("crm_member_create", Json::parse(R"({"input":{
        "firstName":"  Mario ", "lastName":"Rossi", "taxCode":" rssmra80a01h501u ",
        "sex":"m", "province":"mi", "email":"   ", "notes":"   ",
        "birthDate":" 1980-01-01 ", "phone":"\u00a0333 1234567\u3000", "unknownKey":[1,2]}})"));
    // Comparing the whole key set catches extra keys as well as missing ones: unknownKey must be
    // dropped without an error, and the table's checkin_code and checkin_pin columns must not
    // appear in the answer.
    std::set<std::string> keys;
    for (const auto& [k, v] : m.items()) keys.insert(k);
    EXPECT_EQ(keys,
              (std::set<std::string>{"id", "firstName", "lastName", "birthDate", "taxCode", "sex",
                                     "email", "phone", "street", "postalCode", "city", "province",
                                     "notes", "athleteKey", "createdAt", "archivedAt"}));
    EXPECT_EQ(m["firstName"], "Mario");
    EXPECT_EQ(m["lastName"], "Rossi");
    EXPECT_EQ(m["taxCode"], "RSSMRA80A01H501U");
    EXPECT_EQ(m["sex"], "M");
    EXPECT_EQ(m["province"], "MI");
    EXPECT_EQ(m["birthDate"], "1980-01-01");
    EXPECT_EQ(m["phone"], "333 1234567");  // Unicode white space trimmed too
    EXPECT_TRUE(m["email"].is_null());
    EXPECT_TRUE(m["street"].is_null());
    // Blank notes become an empty string, while the equally blank email above becomes null.
    EXPECT_EQ(m["notes"], "");
    EXPECT_TRUE(m["athleteKey"].is_null());
    EXPECT_EQ(m["createdAt"], NOW);
    EXPECT_TRUE(m["archivedAt"].is_null());
    // Reading the row back must give the same object, so the create answer is what was stored and
    // not an echo of the input.
    EXPECT_EQ(ok("crm_member_get", Json{{"id", m["id"]}}), m);

    // Sex is trimmed and upper-cased before it is checked, so " x " is accepted as X. A birth date
    // that is left out is stored as null and is not refused.
    const Json x = ok("crm_member_create",
                      Json{{"input", {{"firstName", "A"}, {"lastName", "B"}, {"sex", " x "}}}});
    EXPECT_EQ(x["sex"], "X");
    EXPECT_TRUE(x["birthDate"].is_null());
}

// Each refusal is checked for its exact code and message, because the order of the checks decides
// which one an input with several faults gets.
TEST_F(MemberTest, RefusalsComeInOrderAndWriteNothing) {
    member("Anna", "Bianchi");
    struct Case {
        const char* input;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {R"({"firstName":"   ","lastName":"Rossi"})", "crm/invalid-input",
         "nome e cognome sono obbligatori"},
        {R"({"firstName":"Mario"})", "crm/invalid-input", "nome e cognome sono obbligatori"},
        {R"({"firstName":"Mario","lastName":"\u2003"})", "crm/invalid-input",
         "nome e cognome sono obbligatori"},
        {R"({"firstName":"Mario","lastName":"Rossi","birthDate":"1990-2-3"})", "crm/invalid-date",
         "data non valida in birthDate: «1990-2-3»"},
        {R"({"firstName":"Mario","lastName":"Rossi","birthDate":" 2023-02-29 "})",
         "crm/invalid-date", "data non valida in birthDate: «2023-02-29»"},
        {R"({"firstName":"Mario","lastName":"Rossi","sex":"Maschio"})", "crm/invalid-input",
         "sesso non valido: MASCHIO"},
        // The first failing check wins: names, then birth date, then sex.
        {R"({"firstName":"","lastName":"Rossi","birthDate":"x","sex":"y"})", "crm/invalid-input",
         "nome e cognome sono obbligatori"},
        {R"({"firstName":"M","lastName":"R","birthDate":"x","sex":"y"})", "crm/invalid-date",
         "data non valida in birthDate: «x»"},
        // Control characters: none in one-line fields, only tab and line breaks in the notes.
        {R"({"firstName":"M\u0000a\u0000","lastName":"Rossi"})", "crm/invalid-input",
         "carattere di controllo non ammesso in firstName"},
        {R"({"firstName":"Mario","lastName":"Ro\tssi"})", "crm/invalid-input",
         "carattere di controllo non ammesso in lastName"},
        {R"({"firstName":"Mario","lastName":"Rossi","city":"Ro\nma"})", "crm/invalid-input",
         "carattere di controllo non ammesso in city"},
        {R"({"firstName":"Mario","lastName":"Rossi","notes":"a\u001bb"})", "crm/invalid-input",
         "carattere di controllo non ammesso in notes"},
        {R"({"firstName":"Mario","lastName":"Rossi","birthDate":"x\u0001"})", "crm/invalid-input",
         "carattere di controllo non ammesso in birthDate"},
        // Kinds are checked by the reader before any rule.
        {R"({"firstName":"Mario","lastName":"Rossi","phone":123})", "crm/invalid-input",
         "argomenti non validi: invalid type: integer `123`, expected a string"},
        {R"({"firstName":null,"lastName":"Rossi"})", "crm/invalid-input",
         "argomenti non validi: invalid type: unit value, expected a string"},
    };
    // The helper counts the members before and after each call and also checks that the failed
    // command left no transaction open.
    for (const auto& c : cases)
        refused("crm_member_create", Json{{"input", Json::parse(c.input)}}, "members", c.code,
                c.message);
    // Notes keep their lines and tabs.
    EXPECT_EQ(
        ok("crm_member_create",
           Json{{"input",
                 Json::parse(R"({"firstName":"A","lastName":"B","notes":"a\tb\r\nc"})")}})["notes"],
        "a\tb\r\nc");
    // Null is "not given" for the optional fields.
    EXPECT_TRUE(ok("crm_member_create", Json::parse(R"({"input":{"firstName":"A","lastName":"B",
        "phone":null,"birthDate":null,"athleteKey":null}})"))["phone"]
                    .is_null());
}

// Uniqueness is judged on the cleaned code, so spaces and lower case can't get a second copy of a
// code past the check.
TEST_F(MemberTest, TaxCodeIsTakenAlsoByArchivedMembersButKeptOnUpdate) {
    const auto mario = member("Mario", "Rossi", {{"taxCode", " rssmra80a01h501u "}});
    // The code is not held to a length or format here: six letters are taken as they are.
    const auto luigi = member("Luigi", "Verdi", {{"taxCode", "VRDLGU"}});
    const Json dup = {
        {"input", {{"firstName", "M"}, {"lastName", "R"}, {"taxCode", "RSSMRA80A01H501U"}}}};
    refused("crm_member_create", dup, "members", "crm/tax-code-taken",
            "codice fiscale gia' presente: RSSMRA80A01H501U");
    // Archiving does not free the code. The same input must be refused again with the same
    // message, now that the holder is archived.
    ok("crm_member_archive", Json{{"id", mario}});
    refused("crm_member_create", dup, "members", "crm/tax-code-taken",
            "codice fiscale gia' presente: RSSMRA80A01H501U");

    // A member keeps its own tax code; another member's is refused, the row unchanged.
    const Json same = ok("crm_member_update", Json{{"id", mario},
                                                   {"input",
                                                    {{"firstName", "Mario"},
                                                     {"lastName", "Rossi"},
                                                     {"taxCode", "rssmra80a01h501u"},
                                                     {"city", " Milano "}}}});
    // Update cleans its input as create does, so " Milano " loses its spaces. The lower-case tax
    // code in the same call matches the member's own and is not taken for a duplicate.
    EXPECT_EQ(same["city"], "Milano");
    refused(
        "crm_member_update",
        Json{{"id", luigi},
             {"input", {{"firstName", "L"}, {"lastName", "V"}, {"taxCode", "rssmra80a01h501u"}}}},
        "members", "crm/tax-code-taken", "codice fiscale gia' presente: RSSMRA80A01H501U");
    // The helper compares only row counts, which an update never changes, so the name is read back
    // to show that nothing was written.
    EXPECT_EQ(ok("crm_member_get", Json{{"id", luigi}})["firstName"], "Luigi");
}

TEST_F(MemberTest, AthleteKeysAreTrimmedOnWriteAndExactOnLookup) {
    // A key of spaces links nothing; the key is trimmed when stored.
    EXPECT_TRUE(
        ok("crm_member_create",
           Json{{"input",
                 {{"firstName", "A"}, {"lastName", "A"}, {"athleteKey", "   "}}}})["athleteKey"]
            .is_null());
    // Stored as "ath-1" without the spaces, which is why the plain key collides in the next
    // create.
    const auto anna = member("Anna", "Bianchi", {{"athleteKey", " ath-1 "}});
    EXPECT_EQ(ok("crm_member_get", Json{{"id", anna}})["athleteKey"], "ath-1");
    refused("crm_member_create",
            Json{{"input", {{"firstName", "B"}, {"lastName", "B"}, {"athleteKey", "ath-1"}}}},
            "members", "crm/athlete-linked",
            "l'atleta ath-1 e' gia' collegato a un altro iscritto");

    // Lookup: exactly the key received.
    EXPECT_EQ(ok("crm_member_find_by_athlete", Json{{"athleteKey", "ath-1"}})["id"], anna);
    // The search key is not trimmed, so a leading space finds nobody. Finding nobody is a
    // successful null answer, not an error.
    EXPECT_TRUE(ok("crm_member_find_by_athlete", Json{{"athleteKey", " ath-1"}}).is_null());
    EXPECT_TRUE(ok("crm_member_find_by_athlete", Json{{"athleteKey", "nobody"}}).is_null());

    // Update ignores the input's key.
    EXPECT_EQ(
        ok("crm_member_update",
           Json{{"id", anna},
                {"input",
                 {{"firstName", "Anna"}, {"lastName", "B"}, {"athleteKey", "x"}}}})["athleteKey"],
        "ath-1");

    // Relinking to its own key succeeds; another member's key is refused; null or "" unlinks.
    const auto carla = member("Carla", "Verdi", {{"athleteKey", "ath-2"}});
    // The key is trimmed here too before it is compared, so " ath-1 " counts as the member's own
    // key and not as one taken by somebody else.
    EXPECT_EQ(
        ok("crm_member_link_athlete", Json{{"id", anna}, {"athleteKey", " ath-1 "}})["athleteKey"],
        "ath-1");
    refused("crm_member_link_athlete", Json{{"id", carla}, {"athleteKey", "ath-1"}}, "members",
            "crm/athlete-linked", "l'atleta ath-1 e' gia' collegato a un altro iscritto");
    // A refused link must leave the old one in place: Carla still has ath-2, neither cleared nor
    // replaced.
    EXPECT_EQ(ok("crm_member_get", Json{{"id", carla}})["athleteKey"], "ath-2");
    EXPECT_TRUE(ok("crm_member_link_athlete", Json{{"id", carla}, {"athleteKey", ""}})["athleteKey"]
                    .is_null());
    // Leaving athleteKey out altogether unlinks as well. This has to come before the next call,
    // which gives ath-1 to Carla and would be refused while Anna still held it.
    EXPECT_TRUE(ok("crm_member_link_athlete", Json{{"id", anna}})["athleteKey"].is_null());
    EXPECT_EQ(
        ok("crm_member_link_athlete", Json{{"id", carla}, {"athleteKey", "ath-1"}})["athleteKey"],
        "ath-1");
    refused("crm_member_link_athlete", Json{{"id", 999}, {"athleteKey", "k"}}, "members",
            "crm/member-not-found", "iscritto inesistente");
}

// Update replaces the personal fields only. The athlete link, both times and the check-in columns
// belong to other commands and must survive it.
TEST_F(MemberTest, UpdateLeavesLinkTimesAndCheckinColumnsAlone) {
    // Creation and archiving get their own instants, different from each other and from NOW, so a
    // time rewritten by the update would show.
    const auto id = member("Anna", "Bianchi", {{"athleteKey", "ath-1"}, {"email", "a@b.it"}},
                           "2024-01-01T08:00:00Z");
    ok("crm_member_archive", Json{{"id", id}}, "2024-06-01T08:00:00Z");
    // Set by plain SQL because the member commands used here do not expose these columns. There is
    // no WHERE clause: the table holds this one row, and the query that reads the columns back
    // relies on that too.
    crm_fixtures::exec(conn(), "UPDATE members SET checkin_code = 'CODE', checkin_pin = '123456'");
    const Json m =
        ok("crm_member_update",
           Json{{"id", id}, {"input", {{"firstName", " Annalisa "}, {"lastName", "B"}}}});
    EXPECT_EQ(m["firstName"], "Annalisa");
    EXPECT_TRUE(m["email"].is_null());  // every personal field is replaced
    EXPECT_EQ(m["athleteKey"], "ath-1");
    EXPECT_EQ(m["createdAt"], "2024-01-01T08:00:00Z");
    EXPECT_EQ(m["archivedAt"], "2024-06-01T08:00:00Z");
    EXPECT_EQ(crm_fixtures::text_of(conn(), "SELECT checkin_code || checkin_pin FROM members"),
              "CODE123456");
    // An unknown id is reported before the input is looked at.
    refused("crm_member_update", Json{{"id", 999}, {"input", {{"firstName", ""}}}}, "members",
            "crm/member-not-found", "iscritto inesistente");
}

// Both commands can be repeated without harm: a second archive keeps the first time, and restoring
// an active member changes nothing.
TEST_F(MemberTest, ArchiveKeepsTheFirstInstantAndRestoreClearsIt) {
    const auto id = member("Anna", "Bianchi");
    EXPECT_EQ(ok("crm_member_archive", Json{{"id", id}}, "2025-03-01T10:00:00Z")["archivedAt"],
              "2025-03-01T10:00:00Z");
    // Four days later in both now and today, yet the answer still carries the instant of 1 March.
    EXPECT_EQ(ok("crm_member_archive", Json{{"id", id}, {"today", "2025-03-05"}},
                 "2025-03-05T10:00:00Z")["archivedAt"],
              "2025-03-01T10:00:00Z");
    EXPECT_TRUE(ok("crm_member_restore", Json{{"id", id}})["archivedAt"].is_null());
    const Json active = ok("crm_member_get", Json{{"id", id}});
    EXPECT_EQ(ok("crm_member_restore", Json{{"id", id}}), active);

    // All three report an unknown id with the same code and message, so a caller can handle them
    // alike.
    for (const char* cmd : {"crm_member_archive", "crm_member_restore", "crm_member_get"}) {
        auto r = call(cmd, Json{{"id", 999}});
        ASSERT_FALSE(r) << cmd;
        EXPECT_EQ(r.error().code, "crm/member-not-found");
        EXPECT_EQ(r.error().message, "iscritto inesistente");
    }
}

// The second lines of a list's namesakes in one read: what tells each apart, archived members
// too, nobody for an id of nobody, one answer for an id given twice.
TEST_F(MemberTest, NamesakesAreToldApartInOneRead) {
    // The three share one name and differ in the rest: the first has a birth date, phone and
    // email, the second only a tax code, the third nothing and is archived.
    const auto a = member("Mario", "Rossi",
                          {{"birthDate", "1980-05-01"}, {"phone", "333 1234567"}, {"email", "a@x.it"}});
    const auto b = member("Mario", "Rossi", {{"taxCode", "rssmra80a01h501u"}});
    const auto c = member("Mario", "Rossi");
    ok("crm_member_archive", Json{{"id", c}});
    // Asked for as c, 999, a, b, a and answered as a, b, c: the order follows the ids, not the
    // request, so a caller must match rows by id and not by position.
    const Json got = ok("crm_members_apart", Json{{"ids", Json::array({c, 999, a, b, a})}});
    EXPECT_EQ(
        got,
        Json::parse(fmt::format(
            R"([{{"id":{},"birthDate":"1980-05-01","phone":"333 1234567","taxCode":null,"email":"a@x.it"}},
                           {{"id":{},"birthDate":null,"phone":null,"taxCode":"RSSMRA80A01H501U","email":null}},
                           {{"id":{},"birthDate":null,"phone":null,"taxCode":null,"email":null}}])",
            a, b, c)));
    // An empty list is a valid question with an empty answer. An id given as a string is refused
    // and not converted to a number.
    EXPECT_EQ(ok("crm_members_apart", Json{{"ids", Json::array()}}), Json::array());
    EXPECT_FALSE(call("crm_members_apart", Json{{"ids", Json::array({"1"})}}));
}

TEST_F(MemberTest, ArchiveWithAnInvalidTodayIsUndone) {
    const auto id = member("Anna", "Bianchi");
    // The date lacks its leading zeros, which is enough to refuse it: dates must be written as
    // YYYY-MM-DD.
    auto r = call("crm_member_archive", Json{{"id", id}, {"today", "2025-3-1"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "crm/invalid-date");
    EXPECT_EQ(r.error().message, "data non valida in today: «2025-3-1»");
    // The command fails as a whole: after the error the member is still active, with no archive
    // time left behind.
    EXPECT_TRUE(ok("crm_member_get", Json{{"id", id}})["archivedAt"].is_null());
    // Without today the day comes from now.
    EXPECT_EQ(ok("crm_member_archive", Json{{"id", id}})["archivedAt"], NOW);
}

TEST_F(MemberTest, BirthDatesAndPhonesAreJudgedAsTheImportJudgesThem) {
    // NOW is 2025-03-01: a day later is allowed (the instant's UTC day may be the day before).
    struct Case {
        const char* field;
        const char* value;
        // Code and message joined by one space, the form in which the loop builds the actual
        // result, so a single comparison covers both.
        const char* refusal;  // "" when taken
    };
    // Both date limits are tested on each side: 2 March is taken and 3 March refused, 1 January
    // 1900 is taken and the day before refused. In phones, separators and a no-break space are
    // allowed, but letters are not, and neither are separators without digits. Nine digits pass,
    // while five are too few.
    const Case cases[] = {
        {"birthDate", "2025-03-02", ""},
        {"birthDate", "2025-03-03", "crm/invalid-date data di nascita nel futuro: 2025-03-03"},
        {"birthDate", "1900-01-01", ""},
        {"birthDate", "1899-12-31", "crm/invalid-date data di nascita prima del 1900: 1899-12-31"},
        {"phone", "+39 (02) 1234-567", ""},
        {"phone", "333\u00a0123 456", ""},
        {"phone", "12", "crm/invalid-input telefono non valido: 12"},
        {"phone", "12345", "crm/invalid-input telefono non valido: 12345"},
        {"phone", "333 12a4567", "crm/invalid-input telefono non valido: 333 12a4567"},
        {"phone", "-- .. //", "crm/invalid-input telefono non valido: -- .. //"},
    };
    for (const auto& c : cases) {
        // Adds the field and value to any failure below, since the loop would otherwise not show
        // which case broke.
        SCOPED_TRACE(std::string(c.field) + " " + c.value);
        const Json input{{"firstName", "Anna"}, {"lastName", "Verdi"}, {c.field, c.value}};
        auto r = call("crm_member_create", Json{{"input", input}}, NOW);
        const std::string got = r ? "" : r.error().code + " " + r.error().message;
        EXPECT_EQ(got, c.refusal);
    }

    // Stored rows stay as they are: an update that keeps them is taken, one that types a new bad
    // value is refused.
    const auto id = member("Bruno", "Neri");
    // Written by SQL because create would refuse both values. This stands for a row that was
    // stored without these checks.
    exec(fmt::format("UPDATE members SET phone = '12', birth_date = '2090-01-01' WHERE id = {}",
                     id));
    Json same{{"firstName", "Bruno"},
              {"lastName", "Neri"},
              {"phone", "12"},
              {"birthDate", "2090-01-01"},
              {"notes", "ancora qui"}};
    // Both values would fail for a new member, but they equal what is stored, so the update goes
    // through and the notes can be changed.
    EXPECT_EQ(ok("crm_member_update", Json{{"id", id}, {"input", same}}, NOW)["notes"],
              "ancora qui");
    // No worse than the stored "12", but it differs from it, so it counts as newly typed and is
    // judged.
    same["phone"] = "13";
    EXPECT_EQ(err("crm_member_update", Json{{"id", id}, {"input", same}}, NOW).code,
              "crm/invalid-input");
    // The phone goes back to its stored value so that the birth date is the only change, and the
    // error can come only from it.
    same["phone"] = "12";
    same["birthDate"] = "2090-01-02";
    EXPECT_EQ(err("crm_member_update", Json{{"id", id}, {"input", same}}, NOW).code,
              "crm/invalid-date");
}

// Calls the C++ functions directly, without the dispatcher, as other modules do.
TEST_F(MemberTest, HelpersForOtherModules) {
    const auto anna = member("Anna", "Bianchi", {{"phone", "333 1234567"}});
    const auto bruno = member("Bruno", "Rossi");
    ok("crm_member_archive", Json{{"id", bruno}});

    EXPECT_TRUE(crm::members::ensure_active(conn(), anna));
    auto archived = crm::members::ensure_active(conn(), bruno);
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error(), crm::CrmError("crm/member-archived", "l'iscritto e' archiviato"));
    // An unknown id gets its own code, so callers can tell a missing member from an archived one.
    EXPECT_EQ(crm::members::ensure_active(conn(), 999).error().code, "crm/member-not-found");

    auto s = crm::members::summaries(conn());
    ASSERT_TRUE(s);
    // Bruno is archived and therefore left out. The result is looked up by member id.
    ASSERT_EQ(s->size(), 1u);
    // The id can be written as 1 because the database starts empty and Anna is its first member.
    EXPECT_EQ(Json(s->at(anna)), Json::parse(R"({"id":1,"firstName":"Anna","lastName":"Bianchi",
        "phone":"333 1234567"})"));

    crm::members::MemberInput in;
    in.first_name = " Anna ";
    in.last_name = "Bianchi";
    in.tax_code = " bnc ";
    in.email = "x@y";
    // Takes no connection, so it can only clean and check the input: it cannot tell whether the
    // tax code is already taken. " bnc " comes out as BNC.
    auto idn = crm::members::identity(in);
    ASSERT_TRUE(idn);
    EXPECT_EQ(*idn, (crm::members::Identity{"Anna", "Bianchi", std::nullopt, "BNC"}));
    // Sex is validated here as well, with the same message as in create, and the letter is
    // upper-cased before it is quoted.
    in.sex = "q";
    EXPECT_EQ(crm::members::identity(in).error().message, "sesso non valido: Q");
}

}  // namespace
