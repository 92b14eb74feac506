// members::search on a real database file: names in either order, tax code and phone, literal
// LIKE characters, archived members, order, and letters outside ASCII; and the Unicode helpers
// the registry cleans typed text with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "crm/members.hpp"
#include "members_fixture.hpp"
#include "util/unicode.hpp"

namespace {

using members_fixture::GymDb;
using members_fixture::Json;

class SearchTest : public GymDb {
  protected:
    // "first last" of each member found, in order.
    std::vector<std::string> found(std::string_view text, bool archived = false) const {
        auto r = crm::members::search(conn(), text, archived);
        EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
        std::vector<std::string> out;
        if (r)
            for (const auto& m : *r) out.push_back(m.first_name + " " + m.last_name);
        return out;
    }
    using V = std::vector<std::string>;
};

TEST_F(SearchTest, NamesTaxCodeAndPhone) {
    member("Mario", "Rossi", {{"taxCode", "RSSMRA80A01H501U"}, {"phone", "+39 333 1234567"}});
    member("Maria", "Rossetti");
    member("Anna", "Bianchi", {{"phone", "02 555 01"}});

    for (const char* text : {"rossi mario", "MARIO ROSSI", "  Mario Rossi ", "ario ros", "rssmra80",
                             "h501u", "1234", "333 12", "+39"})
        EXPECT_EQ(found(text), V{"Mario Rossi"}) << text;
    EXPECT_EQ(found("ross"), (V{"Maria Rossetti", "Mario Rossi"}));
    EXPECT_EQ(found("mario  rossi"), V{});  // joined by exactly one space
    EXPECT_EQ(found("zzz"), V{});
    EXPECT_EQ(found(""), (V{"Anna Bianchi", "Maria Rossetti", "Mario Rossi"}));
    EXPECT_EQ(found(" \t "), found(""));
}

TEST_F(SearchTest, PercentUnderscoreAndBackslashMatchThemselves) {
    member("Sconto", "50% off");
    member("Sconto", "500 euro");
    member("A_b", "Uno");
    member("Axb", "Due");
    member("C\\d", "Tre");
    member("Cd", "Quattro");

    EXPECT_EQ(found("50%"), V{"Sconto 50% off"});
    EXPECT_EQ(found("%"), V{"Sconto 50% off"});
    EXPECT_EQ(found("a_b"), V{"A_b Uno"});
    EXPECT_EQ(found("_"), V{"A_b Uno"});
    EXPECT_EQ(found("c\\d"), V{"C\\d Tre"});
    EXPECT_EQ(found("\\"), V{"C\\d Tre"});
}

TEST_F(SearchTest, ArchivedOnlyWithTheFlagAndOrderIgnoresAsciiCase) {
    const auto luca = member("Luca", "rossi");
    member("Anna", "Rossi");
    member("anna", "Rossi");
    member("Bea", "bianchi");
    member("Zoe", "Amato");
    ok("crm_member_archive", Json{{"id", luca}});

    EXPECT_EQ(found("rossi"), (V{"Anna Rossi", "anna Rossi"}));
    EXPECT_EQ(found("rossi", true), (V{"Anna Rossi", "anna Rossi", "Luca rossi"}));
    EXPECT_EQ(found("", true),
              (V{"Zoe Amato", "Bea bianchi", "Anna Rossi", "anna Rossi", "Luca rossi"}));
}

TEST_F(SearchTest, CaseAndAccentsFoldAlikeOnBothSides) {
    member("ÈLIA", "ÇELIK", {{"taxCode", "ÀBC"}});
    member("élodie", "Straße");
    member("Nicolò", "Ñúñez");
    member("Nicolo\u0300", "Mu\u0308ller");  // typed decomposed
    member("Jürgen", "Groß");
    member("İpek", "Yıldız");
    member("Irmak", "Işık");

    const struct {
        const char* text;
        V members;
    } cases[] = {
        {"èlia", {"ÈLIA ÇELIK"}},
        {"elia celik", {"ÈLIA ÇELIK"}},
        {"CELIK elia", {"ÈLIA ÇELIK"}},
        {"abc", {"ÈLIA ÇELIK"}},
        {"strasse", {"élodie Straße"}},
        {"ELODIE STRAßE", {"élodie Straße"}},
        {"nunez", {"Nicolò Ñúñez"}},
        {"NÚÑEZ", {"Nicolò Ñúñez"}},
        {"nicolo", {"Nicolo\u0300 Mu\u0308ller", "Nicolò Ñúñez"}},
        {"nicolò", {"Nicolo\u0300 Mu\u0308ller", "Nicolò Ñúñez"}},
        {"müller", {"Nicolo\u0300 Mu\u0308ller"}},
        {"juergen", {}},  // no transliteration: ü is u, not ue
        {"jurgen gross", {"Jürgen Groß"}},
        {"ipek", {"İpek Yıldız"}},
        {"İPEK", {"İpek Yıldız"}},
        {"yildiz", {"İpek Yıldız"}},
        {"YILDIZ", {"İpek Yıldız"}},
        {"ısık", {"Irmak Işık"}},
        {"irmak isik", {"Irmak Işık"}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.text), c.members) << c.text;
}

// The link dialog's question: the first members the text finds that no athlete is linked to, no
// more than it asks for, whole. Its answer stays the size of that many members however many the
// gym has (every member's notes in it were hundreds of megabytes at a large gym).
TEST_F(SearchTest, LinkCandidatesAreTheFirstUnlinkedMembersAndNoMore) {
    const std::string notes(10'000, 'n');
    auto candidates = [&](std::string_view text, std::int64_t limit) {
        return ok(
            "crm_member_search",
            Json{{"text", text}, {"today", "2025-03-01"}, {"unlinked", true}, {"limit", limit}});
    };
    std::vector<std::size_t> sizes;
    for (int n = 1; n <= 30; ++n) {
        const auto id = member("Anna", fmt::format("Socia{:02}", n), {{"notes", notes}});
        if (n % 3 == 0)
            ok("crm_member_link_athlete", Json{{"id", id}, {"athleteKey", fmt::format("a{}", n)}});
        if (n == 25 || n == 30) sizes.push_back(candidates("", 5).dump().size());
    }
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_LT(sizes[0], 5 * (notes.size() + 1'000));

    const Json five = candidates("socia", 5);
    std::vector<std::string> names;
    for (const auto& row : five) {
        names.push_back(row["member"]["lastName"].get<std::string>());
        EXPECT_TRUE(row["member"]["athleteKey"].is_null());
    }
    EXPECT_EQ(names, (V{"Socia01", "Socia02", "Socia04", "Socia05", "Socia07"}));
    EXPECT_EQ(candidates("socia", -1).size(), 20u);  // no limit: every unlinked one
    EXPECT_EQ(candidates("socia2", 5).size(), 5u);
    // Without the filter the search answers every member, as before.
    EXPECT_EQ(ok("crm_member_search", Json{{"text", "socia"}, {"today", "2025-03-01"}}).size(),
              30u);
}

TEST_F(SearchTest, TheSqlFunctionIsRegisteredOncePerConnection) {
    ASSERT_TRUE(crm::members::register_functions(conn()));
    ASSERT_TRUE(crm::members::register_functions(conn()));
    EXPECT_EQ(crm_fixtures::text_of(conn(), "SELECT search_key('ÀÉ Ω ABC')"), "ae ω abc");
    EXPECT_EQ(crm_fixtures::int_of(conn(), "SELECT search_key(NULL) IS NULL"), 1);
    // A stored text that is not UTF-8 folds its ASCII letters and keeps the other bytes.
    EXPECT_EQ(crm_fixtures::text_of(conn(), "SELECT hex(search_key(CAST(x'41ff42' AS TEXT)))"),
              "61FF62");
}

TEST(UnicodeText, SearchKeyAndNfc) {
    using util::unicode::nfc;
    using util::unicode::search_key;
    EXPECT_EQ(search_key("Ñúñez NUNEZ"), "nunez nunez");
    EXPECT_EQ(search_key("İSTANBUL ıi"), "istanbul ii");
    EXPECT_EQ(search_key("Straße ΣΑΣ"), "strasse σασ");
    EXPECT_EQ(search_key("김민준"), "김민준");  // syllables survive the decomposition
    EXPECT_EQ(search_key("Ø ł"), "ø ł");        // letters of their own, not accented ones
    EXPECT_EQ(nfc("Nicolo\u0300"), "Nicolò");
    EXPECT_EQ(nfc("Nicolò"), "Nicolò");
    EXPECT_EQ(nfc(std::string_view("a\xff"
                                   "b")),
              "a\xff"
              "b");
}

TEST(UnicodeText, TrimAndCaseMapping) {
    using util::unicode::to_lower;
    using util::unicode::to_upper;
    using util::unicode::trim;
    EXPECT_EQ(trim(" \t\n Mario \r"), "Mario");
    EXPECT_EQ(trim("\u00a0\u2003\u3000Anna\u202f\u0085"), "Anna");
    EXPECT_EQ(trim("a b"), "a b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("\u200bx\u200b"), "\u200bx\u200b");  // zero width space is not white space
    EXPECT_EQ(trim(std::string_view("\xff x \xff")), "\xff x \xff");

    EXPECT_EQ(to_upper("rssmra80a01h501u"), "RSSMRA80A01H501U");
    EXPECT_EQ(to_upper("straße è"), "STRASSE È");
    EXPECT_EQ(to_lower("ÈLIA İ"), "èlia i\u0307");
    EXPECT_EQ(to_lower(std::string_view("AB\xff\xfe")), "ab\xff\xfe");
    EXPECT_EQ(to_upper("maschio"), "MASCHIO");
}

}  // namespace
