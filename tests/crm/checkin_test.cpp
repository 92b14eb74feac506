// Check-in codes and PINs through the crm dispatcher and directly on a real database file: what
// the random bytes become, PIN uniqueness (archived members included), the form and order of the
// PIN checks, nothing left behind by a failing random source, and the resolution of presented
// keys.

#include "crm/checkin.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "visits_fixture.hpp"

namespace {

using crm::checkin::CheckinKey;
using visits_fixture::Json;

// The tests call the dispatcher for the sub-commands, but read and write the two member columns
// directly where a state has to be set up or inspected that the sub-commands would hide or
// complete.
class CheckinTest : public visits_fixture::FrontDesk {
  protected:
    Json codes(std::int64_t m) const { return ok("crm_member_checkin_codes", {{"memberId", m}}); }
    Json get(std::int64_t m) const { return ok("crm_member_checkin_get", {{"memberId", m}}); }
    // Shows each column separately, with '-' for NULL, so "-|-" means neither is set. `get` cannot
    // tell that from a half-filled member, since it answers null for both.
    std::string stored(std::int64_t m) const {
        return crm_fixtures::dump(conn(), fmt::format("SELECT coalesce(checkin_code, '-') || '|' "
                                                      "|| coalesce(checkin_pin, '-') FROM members "
                                                      "WHERE id = {}",
                                                      m))
            .at(0);
    }
    // An empty argument stores NULL. Values are put between quotes unescaped, so they must not
    // contain an apostrophe, and no PIN or code check runs on them.
    void set_codes(std::int64_t m, std::string_view code, std::string_view pin) const {
        sql(fmt::format("UPDATE members SET checkin_code = {}, checkin_pin = {} WHERE id = {}",
                        code.empty() ? "NULL" : fmt::format("'{}'", code),
                        pin.empty() ? "NULL" : fmt::format("'{}'", pin), m));
    }

    // Bytes pushed here are handed out in order to whoever draws; once they run out, a draw fails.
    visits_fixture::Script script_;
};

TEST_F(CheckinTest, RandomBytesBecomeCodeAndPinAndTakenPinsAreDrawnAgain) {
    // The source is installed before any byte is pushed and reads the script as it stands at each
    // draw, so later pushes take effect.
    crm::rng::ScopedSource scoped(script_.source());
    const auto anna = member("Anna", "Rossi");
    const auto bruno = member("Bruno", "Bianchi");
    // Reading draws nothing: the script is still empty, and the answer is null instead of an
    // error.
    EXPECT_EQ(get(anna), Json(nullptr));

    script_.push_range(0x00, 0x13);
    // Read with the lowest byte first, these four are 0x000F4240, or 1000000, whose last six
    // digits give PIN 000000.
    script_.push({0x40, 0x42, 0x0F, 0x00});
    EXPECT_EQ(codes(anna), (Json{{"code", "ABCDEFGHJKLMNPQRSTUV"}, {"pin", "000000"}}));

    // Bytes 20 to 31 give W to 9, the end of the 32-character alphabet; 32 to 39 wrap round to A
    // to H.
    script_.push_range(0x14, 0x27);
    script_.push({0x40, 0x42, 0x0F, 0x00});  // 000000 is Anna's
    // The second draw gives 1, padded with zeros to six digits.
    script_.push({0x01, 0x00, 0x00, 0x00});
    EXPECT_EQ(codes(bruno), (Json{{"code", "WXYZ23456789ABCDEFGH"}, {"pin", "000001"}}));
    // Bruno used 20 bytes for the code and two draws of 4 for the PIN, so a taken PIN is drawn
    // again without drawing a new code.
    EXPECT_EQ(script_.left(), 0U);

    // Both present: answered as stored, no draw (the empty script would fail one).
    EXPECT_EQ(codes(anna), get(anna));
    EXPECT_EQ(get(bruno), (Json{{"code", "WXYZ23456789ABCDEFGH"}, {"pin", "000001"}}));
}

TEST_F(CheckinTest, OperatingSystemCodesAreWellFormedAndPinsDistinct) {
    std::set<std::string> pins;
    for (int i = 0; i < 40; ++i) {
        // No scripted source is installed in this test, so the bytes come from the default one and
        // only form and distinctness can be checked.
        const auto c = codes(member("M", std::to_string(i)));
        const auto code = c["code"].get<std::string>();
        const auto pin = c["pin"].get<std::string>();
        EXPECT_EQ(code.size(), 20U);
        EXPECT_EQ(code.find_first_not_of(crm::checkin::CODE_ALPHABET), std::string::npos) << code;
        EXPECT_TRUE(crm::checkin::is_pin(pin)) << pin;
        // `insert` reports false in `second` when the PIN is already in the set, which makes a
        // repeat fail here.
        EXPECT_TRUE(pins.insert(pin).second) << pin;
    }
}

TEST_F(CheckinTest, SetPinChecksFormThenMemberThenUniqueness) {
    const auto anna = member("Anna", "Rossi");
    const auto bruno = member("Bruno", "Bianchi");
    // The PIN is given to Bruno before he is archived, so the uniqueness check further down meets
    // a holder who is no longer active.
    set_codes(bruno, "BBBBBBBBBBBBBBBBBBBB", "654321");
    archive(bruno);
    const std::string bad_pin = "il PIN deve avere 6 cifre";
    // Blanks are not trimmed when a PIN is set, unlike when one is presented at check-in. The last
    // entry is eighteen bytes long and holds no ASCII digit.
    for (const char* pin :
         {"12345", "1234567", " 123456", "123456 ", "12a456", "",
          "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96"}) {
        refused("crm_member_set_pin", {{"memberId", anna}, {"pin", pin}}, "members",
                "crm/invalid-input", bad_pin);
        // Form before member.
        refused("crm_member_set_pin", {{"memberId", 999}, {"pin", pin}}, "members",
                "crm/invalid-input", bad_pin);
    }
    // This PIN is also taken, yet the missing member is what gets reported, so the member check
    // comes before uniqueness.
    refused("crm_member_set_pin", {{"memberId", 999}, {"pin", "654321"}}, "members",
            "crm/member-not-found", "iscritto inesistente");
    refused("crm_member_set_pin", {{"memberId", anna}, {"pin", "654321"}}, "members",
            "crm/pin-taken", "PIN gia' usato da un altro iscritto");
    EXPECT_EQ(stored(anna), "-|-");

    // Leading zero kept; a member without a code gets one; the own PIN is accepted again.
    const auto set = ok("crm_member_set_pin", {{"memberId", anna}, {"pin", "012345"}});
    EXPECT_EQ(set["pin"], "012345");
    EXPECT_EQ(set["code"].get<std::string>().size(), 20U);
    // Equality with the first answer also proves that the code was kept and not drawn anew.
    EXPECT_EQ(ok("crm_member_set_pin", {{"memberId", anna}, {"pin", "012345"}}), set);
    EXPECT_EQ(get(anna), set);
}

TEST_F(CheckinTest, FailingRandomSourceLeavesNothingWritten) {
    // With nothing pushed, the first draw already fails.
    crm::rng::ScopedSource scoped(script_.source());
    const auto anna = member("Anna", "Rossi");
    // set_pin writes the PIN, then fails drawing the missing code: the PIN goes too.
    refused("crm_member_set_pin", {{"memberId", anna}, {"pin", "123456"}}, "members",
            "crm/internal", "sorgente di entropia");
    EXPECT_EQ(stored(anna), "-|-");
    // ensure_codes writes the code, then fails drawing the PIN: the code goes too.
    script_.push_range(0, 19);
    refused("crm_member_checkin_codes", {{"memberId", anna}}, "members", "crm/internal",
            "sorgente di entropia");
    // The row itself is read because `get` would answer null for a left-over code without a PIN
    // and so hide it.
    EXPECT_EQ(stored(anna), "-|-");
    // regenerate_code of a member with both keeps the old code when the draw fails.
    set_codes(anna, "AAAAAAAAAAAAAAAAAAAA", "111111");
    // The twenty bytes pushed above were used up by the previous call, so this draw fails at once.
    refused("crm_member_regenerate_code", {{"memberId", anna}}, "members", "crm/internal",
            "sorgente di entropia");
    EXPECT_EQ(stored(anna), "AAAAAAAAAAAAAAAAAAAA|111111");
}

TEST_F(CheckinTest, HalfFilledMembersReadAsNullAndAreCompletedKeepingWhatExists) {
    const auto anna = member("Anna", "Rossi");
    const auto bruno = member("Bruno", "Bianchi");
    set_codes(anna, "AAAAAAAAAAAAAAAAAAAA", "");
    set_codes(bruno, "", "222222");
    // SQLite counts the rows changed on a connection since it was opened; an unchanged count shows
    // that the reads did not fill in the missing halves.
    const auto changes = num("SELECT total_changes()");
    EXPECT_EQ(get(anna), Json(nullptr));
    EXPECT_EQ(get(bruno), Json(nullptr));
    EXPECT_EQ(num("SELECT total_changes()"), changes);
    refused("crm_member_checkin_get", {{"memberId", 999}}, "members", "crm/member-not-found",
            "iscritto inesistente");

    EXPECT_EQ(codes(anna)["code"], "AAAAAAAAAAAAAAAAAAAA");
    EXPECT_TRUE(crm::checkin::is_pin(get(anna)["pin"].get<std::string>()));
    EXPECT_EQ(codes(bruno)["pin"], "222222");

    // A new code for a member without PIN brings a PIN too; the old code stops resolving.
    const auto carla = member("Carla", "Verdi");
    set_codes(carla, "CCCCCCCCCCCCCCCCCCCC", "");
    const auto fresh = ok("crm_member_regenerate_code", {{"memberId", carla}});
    EXPECT_NE(fresh["code"], "CCCCCCCCCCCCCCCCCCCC");
    EXPECT_TRUE(crm::checkin::is_pin(fresh["pin"].get<std::string>()));
    EXPECT_FALSE(crm::checkin::resolve(conn(), CheckinKey::code("CCCCCCCCCCCCCCCCCCCC")));
    EXPECT_EQ(crm::checkin::resolve(conn(), CheckinKey::code(fresh["code"].get<std::string>())),
              carla);
}

TEST_F(CheckinTest, PresentedKeysResolveOnlyInTheirExactForms) {
    const auto anna = member("Anna", "Rossi");
    const auto bruno = member("Bruno", "Bianchi");
    const std::string code = "K7M2P9QRSTUVWXYZ2345";
    set_codes(anna, code, "123456");
    set_codes(bruno, "BBBBBBBBBBBBBBBBBBBB", "654321");
    archive(bruno);

    struct Case {
        CheckinKey key;
        bool found;
    };
    // Together the rows fix the order of steps: outer whitespace is trimmed first, then the
    // `qvb1:` prefix is removed, repeatedly if need be, and the rest must match exactly. Hence a
    // blank after the prefix fails, as does a change of case. The prefix is accepted for codes
    // only, and each kind of key is compared with its own column.
    const std::vector<Case> cases = {
        {CheckinKey::code(code), true},
        {CheckinKey::code("qvb1:" + code), true},
        {CheckinKey::code(" \t qvb1:" + code + " \n"), true},
        {CheckinKey::code("\xe3\x80\x80qvb1:" + code), true},  // ideographic space
        {CheckinKey::code("qvb1:qvb1:" + code), true},
        {CheckinKey::pin(" 123456 "), true},
        {CheckinKey::code("qvb1: " + code), false},
        {CheckinKey::code("QVB1:" + code), false},
        {CheckinKey::code("k7m2p9qrstuvwxyz2345"), false},
        {CheckinKey::pin("qvb1:123456"), false},
        {CheckinKey::code("123456"), false},  // a PIN is not a code
        {CheckinKey::pin(code), false},
        {CheckinKey::code("BBBBBBBBBBBBBBBBBBBB"), false},  // archived
        {CheckinKey::pin("654321"), false},
    };
    for (const auto& c : cases) {
        const auto r = crm::checkin::resolve(conn(), c.key);
        if (c.found) {
            EXPECT_EQ(r, anna) << c.key.text;
        } else {
            // ASSERT ends the test here, because `error()` may only be read when there is no
            // value. Wrong form, wrong kind and archived member all give the same error.
            ASSERT_FALSE(r) << c.key.text;
            EXPECT_EQ(r.error(),
                      crm::CrmError("crm/checkin-unknown", "codice o PIN non riconosciuto"));
        }
    }
    // The archived member's codes are still shown.
    EXPECT_EQ(get(bruno), (Json{{"code", "BBBBBBBBBBBBBBBBBBBB"}, {"pin", "654321"}}));
}

TEST_F(CheckinTest, CodesJsonKeepsItsKeyOrder) {
    // A missing PIN must appear as null, not drop its key; comparing the dumped text fixes the
    // order as well.
    const nlohmann::ordered_json j = crm::checkin::Codes{"ABC", std::nullopt};
    EXPECT_EQ(j.dump(), R"({"code":"ABC","pin":null})");
}

}  // namespace
