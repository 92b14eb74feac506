// Member import through the crm dispatcher on a real database file: the judgement of rows against
// stored members and earlier rows, the creation of new ones, the row limit and the all-or-nothing
// write.

#include "crm/member_import.hpp"

#include <gtest/gtest.h>

#include "members_fixture.hpp"

namespace {

using members_fixture::GymDb;
using members_fixture::Json;

using MemberImportTest = GymDb;

// Wraps the given rows as the commands' argument object, {"rows": [...]}. Pushing onto an explicit
// array keeps it an array even when the list is empty, so rows({}) sends "rows": [] and not null.
Json rows(std::initializer_list<Json> list) {
    Json arr = Json::array();
    for (const auto& x : list) arr.push_back(x);
    return Json{{"rows", std::move(arr)}};
}
// The names are written after `extra` is taken, so a firstName or lastName inside `extra` is
// replaced. They come in as string_view, which lets a test pass a name holding NUL bytes.
Json person(std::string_view first, std::string_view last, Json extra = Json::object()) {
    extra["firstName"] = first;
    extra["lastName"] = last;
    return extra;
}

// The key is what two names are compared by. Blanks at the ends go and inner runs become one
// space, with the no-break space U+00A0 and the ideographic space U+3000 counting as blanks.
// Accents tell people apart: "Nicolò" and "Nicolo" have different keys, while an O followed by the
// combining accent U+0300 gives the same key as the single letter ò.
TEST(MemberImportKeyTest, BlanksCollapseAndCaseFoldsButAccentsStay) {
    const struct {
        std::string_view text, key;
    } cases[] = {
        {"  De   LUCA ", "de luca"},
        {"de\u00a0\u3000luca", "de luca"},
        {"\tÈLIA\n", "èlia"},
        {"Nicolò", "nicolò"},
        {"Nicolo", "nicolo"},
        {"NICOLO\u0300", "nicolò"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(crm::member_import::key(c.text), c.key) << c.text;
}

// One row for each outcome. Row 1 has another name than row 0 but the same tax code in capitals,
// so it is a duplicate of row 0. Row 2 has a first name of blanks only. Row 3 meets the stored
// member by tax code despite its surname, and row 4 meets her by name after folding case and
// trimming.
TEST_F(MemberImportTest, OutcomesOfCheckKeepTheirKeyOrder) {
    const auto stored = member("Anna", "Bianchi", {{"taxCode", "BNCNNA80A41H501X"}});
    const Json r = ok(
        "crm_member_import_check",
        rows({person("Mario", "Rossi", {{"taxCode", "rssmra80a01h501u"}}),
              person("Marco", "Verdi", {{"taxCode", "RSSMRA80A01H501U"}}), person("  ", "Nessuno"),
              person("Anna", "X", {{"taxCode", "bncnna80a41h501x"}}), person("ANNA", " bianchi "),
              person(std::string_view("L\0u\0c\0a\0", 8), "Neri")}));
    // The answer is compared as text because an equal object could hide a change in the order of
    // the keys. A duplicate carries both "member" and "row", one of them null: "member" is the id
    // of a stored member, "row" the zero-based index of an earlier row of the same call.
    EXPECT_EQ(r.dump(),
              fmt::format(R"([{{"status":"new"}},)"
                          R"({{"status":"duplicate","by":"taxCode","member":null,"row":0}},)"
                          R"({{"status":"invalid","code":"crm/invalid-input",)"
                          R"("message":"nome e cognome sono obbligatori"}},)"
                          R"({{"status":"duplicate","by":"taxCode","member":{},"row":null}},)"
                          R"({{"status":"duplicate","by":"name","member":{},"row":null}},)"
                          R"({{"status":"invalid","code":"crm/invalid-input",)"
                          R"("message":"carattere di controllo non ammesso in firstName"}}])",
                          stored, stored));
    // Still only the member stored at the start: the check writes none of the rows it calls new.
    EXPECT_EQ(count("members"), 1);
    EXPECT_EQ(ok("crm_member_import_check", rows({})), Json::array());
}

// A match by names also weighs the birth dates: two known and different dates keep people apart,
// while a date missing on either side matches any. Archived members count as stored ones.
TEST_F(MemberImportTest, NamesAndBirthDatesDecideDuplicates) {
    const auto archived = member("Lucia", "Neri", {{"birthDate", "1970-02-02"}});
    ok("crm_member_archive", Json{{"id", archived}});
    const auto undated = member("Paolo", "Gialli");

    const Json r = ok("crm_member_import_check",
                      rows({
                          // A tax code nobody has does not stop a match by names and birth date.
                          person("lucia", "NERI", {{"birthDate", "1970-02-02"}, {"taxCode", "X1"}}),
                          // A stored member without birth date catches every birth date.
                          person("Paolo", "Gialli", {{"birthDate", "1999-09-09"}}),
                          // Same names, different known birth dates: two people.
                          person("Mario", "Rossi", {{"birthDate", "1980-01-01"}}),
                          person("Mario", "Rossi", {{"birthDate", "1990-05-05"}}),
                          // No birth date: the first row with those names.
                          person("Mario", "Rossi"),
                          // A bad date makes the row invalid, and it is not remembered.
                          person("Eva", "Blu", {{"birthDate", "31/12/1990"}}),
                          person("Eva", "Blu"),
                          // Three equal rows: the later two point to the first.
                          person("Ugo", "Viola"),
                          person("Ugo", "Viola"),
                      }));
    ASSERT_EQ(r.size(), 9u);
    // Builds the whole expected duplicate; callers pass nullptr for whichever of the stored member
    // and the earlier row does not apply.
    const auto dup = [](const char* by, Json member, Json row) {
        return Json{{"status", "duplicate"}, {"by", by}, {"member", member}, {"row", row}};
    };
    EXPECT_EQ(r[0], dup("name", archived, nullptr));
    EXPECT_EQ(r[1], dup("name", undated, nullptr));
    EXPECT_EQ(r[2]["status"], "new");
    EXPECT_EQ(r[3]["status"], "new");
    // The undated Mario Rossi fits both row 2 (1980) and row 3 (1990); the earlier one is named.
    EXPECT_EQ(r[4], dup("name", nullptr, 2));
    EXPECT_EQ(r[5]["status"], "invalid");
    EXPECT_EQ(r[5]["code"], "crm/invalid-date");
    // Row 6 would be a duplicate of row 5 if the invalid row had been remembered.
    EXPECT_EQ(r[6]["status"], "new");
    EXPECT_EQ(r[7]["status"], "new");
    // Row indexes count every row sent, invalid and duplicate ones included, so the first Ugo
    // Viola is row 7.
    EXPECT_EQ(r[8], dup("name", nullptr, 7));

    // The third row points to row 0 and not to row 1: a duplicate does not become the reference
    // for later rows.
    const Json three =
        ok("crm_member_import_check", rows({person("A", "B"), person("A", "B"), person("a", "b")}));
    EXPECT_EQ(three[1], dup("name", nullptr, 0));
    EXPECT_EQ(three[2], dup("name", nullptr, 0));
}

TEST_F(MemberImportTest, ImportCreatesTheNewRowsAndTheSameRowsAgainAreDuplicates) {
    const Json input = rows({person("Mario", "Rossi", {{"athleteKey", "vault-1"}, {"sex", "m"}}),
                             person("Mario", "Rossi"), person("", "Senza"),
                             person("Anna", "Bianchi", {{"taxCode", "bncnna80a41h501x"}})});
    // The check has to run before the import: afterwards the same rows would meet the members just
    // stored and no longer be new.
    const Json checked = ok("crm_member_import_check", input);
    const Json first = ok("crm_member_import", input);
    ASSERT_EQ(first.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // Same judgement: "new" in the check is "created" by the import.
        const std::string s = checked[i]["status"];
        EXPECT_EQ(first[i]["status"], s == "new" ? "created" : s) << i;
    }
    const auto id0 = first[0]["id"].get<std::int64_t>();
    const auto id3 = first[3]["id"].get<std::int64_t>();
    EXPECT_EQ(first[0].dump(), fmt::format(R"({{"status":"created","id":{}}})", id0));
    const Json m = ok("crm_member_get", Json{{"id", id0}});
    // The row carried an athleteKey, but an import does not store it.
    EXPECT_TRUE(m["athleteKey"].is_null());
    EXPECT_EQ(m["sex"], "M");
    EXPECT_EQ(m["createdAt"], members_fixture::NOW);
    EXPECT_EQ(count("members"), 2);

    // On the second run the rows meet stored members. Row 1, which pointed to row 0 the first
    // time, now names id0. Row 3 matches Anna Bianchi by both tax code and names, and the tax code
    // is the one reported.
    const Json again = ok("crm_member_import", input);
    EXPECT_EQ(again[0]["member"], id0);
    EXPECT_EQ(again[0]["by"], "name");
    EXPECT_EQ(again[1]["member"], id0);
    EXPECT_EQ(again[2]["status"], "invalid");
    EXPECT_EQ(again[3]["member"], id3);
    EXPECT_EQ(again[3]["by"], "taxCode");
    EXPECT_EQ(count("members"), 2);
}

// The member form refuses a birth date after today or before 1900 and a phone that is none: an
// imported member could not be saved again. The import refuses such a row with the reason, as
// crm_member_create does; the other rows go on.
TEST_F(MemberImportTest, BirthDatesAndPhonesAreJudgedAsTheFormJudgesThem) {
    // The call is made on 2025-03-01 (UTC): the gym's own day may already be the 2nd.
    const std::string tomorrow_but_one = "2025-03-03";
    // The last two dates stand on either side of the lower limit: 1899-12-31 is refused and
    // 1900-01-01, the first day allowed, is accepted.
    const Json input = rows({person("Uno", "Futuro", {{"birthDate", "2999-01-01"}}),
                             person("Due", "Futuro", {{"birthDate", tomorrow_but_one}}),
                             person("Tre", "Antico", {{"birthDate", "1899-12-31"}}),
                             person("Quattro", "Telefono", {{"phone", "12"}}),
                             person("Cinque", "Giusto", {{"birthDate", "1900-01-01"}})});
    const auto invalid = [](std::string_view code, std::string_view message) {
        return Json{{"status", "invalid"}, {"code", code}, {"message", message}};
    };
    const Json want = Json::array(
        {invalid("crm/invalid-date", "data di nascita nel futuro: 2999-01-01"),
         invalid("crm/invalid-date", "data di nascita nel futuro: " + tomorrow_but_one),
         invalid("crm/invalid-date", "data di nascita prima del 1900: 1899-12-31"),
         invalid("crm/invalid-input", "telefono non valido: 12"), Json{{"status", "new"}}});
    EXPECT_EQ(ok("crm_member_import_check", input), want);
    // Four refused rows do not stop the fifth: the import reports them with the same code and
    // message as the check and stores the one good row.
    const Json done = ok("crm_member_import", input);
    ASSERT_EQ(done.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(done[i], want[i]) << i;
    EXPECT_EQ(done[4]["status"], "created");
    EXPECT_EQ(count("members"), 1);
    // The same rows one by one, as the member form sends them.
    const auto e = err("crm_member_create", Json{{"input", input["rows"][0]}});
    EXPECT_EQ(e.code, "crm/invalid-date");
    EXPECT_EQ(e.message, want[0]["message"]);
}

// The limit is inclusive: 20,000 rows are judged, one more refuses the whole call. The surnames
// are numbered so that no row repeats another.
TEST_F(MemberImportTest, MoreThanTwentyThousandRowsAreRefusedBeforeReading) {
    Json many = Json::array();
    for (int i = 0; i < 20000; ++i) many.push_back(person("N", "Cognome" + std::to_string(i)));
    EXPECT_EQ(ok("crm_member_import_check", Json{{"rows", many}}).size(), 20000u);

    many.push_back(person("N", "Ultimo"));
    // A broken members table shows that nothing was read.
    exec("ALTER TABLE members RENAME TO members_away");
    // With the table renamed, any read of members would fail with a database error, so getting the
    // limit's own message proves the size is judged first.
    for (const char* cmd : {"crm_member_import_check", "crm_member_import"}) {
        const auto e = err(cmd, Json{{"rows", many}});
        EXPECT_EQ(e.code, "crm/invalid-input");
        EXPECT_EQ(e.message, "al massimo 20000 righe per volta");
    }
    // The name has to be back before count() can query the table.
    exec("ALTER TABLE members_away RENAME TO members");
    EXPECT_EQ(count("members"), 0);
}

TEST_F(MemberImportTest, AFailedCreationLeavesNoMemberOfTheCall) {
    // The trigger lets ten members in and aborts the insertion of the eleventh, so the import of
    // twelve rows fails after ten have been written.
    exec(
        "CREATE TRIGGER eleventh BEFORE INSERT ON members "
        "WHEN (SELECT count(*) FROM members) >= 10 BEGIN SELECT RAISE(ABORT, 'pieno'); END");
    Json input = Json::array();
    for (int i = 0; i < 12; ++i) input.push_back(person("Nome", "Numero" + std::to_string(i)));
    const auto e = err("crm_member_import", Json{{"rows", input}});
    EXPECT_EQ(e.code, "db/constraint");
    // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open. Zero
    // members therefore means the ten earlier insertions were rolled back too, and the next line
    // that no transaction stays open on the connection.
    EXPECT_EQ(count("members"), 0);
    EXPECT_FALSE(conn().in_transaction());

    // A row that is neither an object nor an array refuses the whole call, unlike a row with bad
    // values, which gets an "invalid" outcome of its own.
    const auto bad = err("crm_member_import", Json{{"rows", Json::array({1})}});
    EXPECT_EQ(bad.code, "crm/invalid-input");
}

// Every field a row can carry, as the screen sends it.
Json full_row(std::string_view first, std::string_view tax) {
    // Several values are untidy on purpose, with spare blanks or small letters in the surname,
    // sex, email, province and notes, so that a comparison also covers how they are tidied before
    // storing.
    return Json{{"firstName", first},
                {"lastName", " de  Luca "},
                {"birthDate", "1980-05-12"},
                {"taxCode", tax},
                {"sex", "f"},
                {"email", " anna@example.it "},
                {"phone", "333 1234567"},
                {"street", "Via Roma 1"},
                {"postalCode", "00100"},
                {"city", "Roma"},
                {"province", "rm"},
                {"notes", " nota "}};
}

TEST_F(MemberImportTest, AnImportedMemberIsStoredAsCreateStoresIt) {
    // Anna goes through the form's command and Bea through the import. First name and tax code
    // differ because Bea would otherwise be judged a duplicate of Anna; those two fields are then
    // levelled and the ids dropped, leaving every other field to be equal, createdAt included.
    const Json created =
        ok("crm_member_create", Json{{"input", full_row("Anna", "DLCNNA80E52H501X")}});
    const Json imported = ok("crm_member_import", rows({full_row("Bea", "DLCBEA80E52H501Y")}));
    ASSERT_EQ(imported[0]["status"], "created");
    Json stored = ok("crm_member_get", Json{{"id", imported[0]["id"]}});
    Json expected = ok("crm_member_get", Json{{"id", created["id"]}});
    for (Json* m : {&stored, &expected}) m->erase("id");
    expected["firstName"] = "Bea";
    expected["taxCode"] = "DLCBEA80E52H501Y";
    EXPECT_EQ(stored, expected);
}

TEST_F(MemberImportTest, RowsAsArraysInFieldOrderAreJudgedAsObjects) {
    // The screen sends each row as the array of its values in the record's field order.
    const auto as_array = [](const Json& row) {
        // The position alone says which field a value is, so a field the row lacks still takes its
        // place: null, or an empty text for the notes. contains() comes first because reading a
        // missing key of a const object is not allowed.
        Json out = Json::array();
        for (const char* k : {"firstName", "lastName", "birthDate", "taxCode", "sex", "email",
                              "phone", "street", "postalCode", "city", "province", "notes"})
            out.push_back(row.contains(k)                  ? row[k]
                          : std::string_view(k) == "notes" ? Json("")
                                                           : Json(nullptr));
        return out;
    };
    // The rows cover a new member, a duplicate by name of row 0 ("Anna", "de luca"), an invalid
    // one without a first name, and a duplicate of row 0 by tax code in small letters.
    const Json objects = rows({full_row("Anna", "DLCNNA80E52H501X"), person("Anna", "de luca"),
                               person("", "Senza"), full_row("Bea", "dlcnna80e52h501x")});
    Json arrays = Json{{"rows", Json::array()}};
    for (const Json& r : objects["rows"]) arrays["rows"].push_back(as_array(r));
    EXPECT_EQ(ok("crm_member_import_check", arrays), ok("crm_member_import_check", objects));
    const Json created = ok("crm_member_import", arrays);
    EXPECT_EQ(created[0]["status"], "created");
    // The email is the sixth value of the array; finding it trimmed in its own field shows that
    // the positions were mapped rightly when writing as well as when judging.
    EXPECT_EQ(ok("crm_member_get", Json{{"id", created[0]["id"]}})["email"], "anna@example.it");
}

}  // namespace
