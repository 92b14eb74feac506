// CRM settings through the crm dispatcher and directly on a real database file: defaults, the
// lenient reading of stored texts, the checks of a save, omitted fields taking their defaults,
// the day attendance marking was switched on, and the workstations switch.

#include "crm/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "members_fixture.hpp"

namespace {

using members_fixture::GymDb;
using members_fixture::Json;
namespace settings = crm::settings;

// The answer expected both from the rows of a new database and from an empty table. The save test
// also starts from it to build the result of a save that names only the fee.
const Json DEFAULTS = {{"enrollmentFeeCents", 0},
                       {"checkinPinEnabled", true},
                       {"checkinTabletEnabled", false},
                       {"checkinAttendanceEnabled", false},
                       {"checkinPort", 8787}};

// Works on the settings from two sides. get and set go through the dispatcher as a caller would,
// while put and stored touch the rows directly, so a test can plant texts that a save would refuse
// and see exactly what a save wrote.
class SettingsTest : public GymDb {
  protected:
    Json get() const { return ok("crm_settings_get", Json(nullptr)); }
    // Without a value, today is left out of the arguments altogether, not sent as null; the date
    // then comes from now, the instant of the call.
    Json set(Json s, std::optional<std::string> today = std::nullopt,
             std::string_view now = members_fixture::NOW) const {
        Json a = {{"settings", std::move(s)}};
        if (today) a["today"] = *today;
        return ok("crm_settings_set", a, now);
    }
    void put(std::string_view key, std::string_view value) const {
        EXPECT_TRUE(settings::write_setting(conn(), key, value)) << key;
    }
    std::string stored(std::string_view key) const {
        auto v = settings::read_setting(conn(), key);
        EXPECT_TRUE(v);
        // A marker for a missing row, which would otherwise look the same as a row holding an
        // empty text. A failed read gives it too, after the expectation above has already failed
        // the test.
        return v && *v ? **v : "<absent>";
    }
};

TEST_F(SettingsTest, FreshAndEmptyDatabasesGiveTheDefaults) {
    EXPECT_EQ(get(), DEFAULTS);
    EXPECT_EQ(stored("checkin_attendance_since"), "");
    EXPECT_EQ(settings::stations_enabled(conn()), false);
    // With the rows gone the same answers must come from the code's own defaults, not from the
    // values written when the database was created.
    crm_fixtures::exec(conn(), "DELETE FROM crm_settings");
    EXPECT_EQ(get(), DEFAULTS);
    EXPECT_EQ(stored("checkin_attendance_since"), "<absent>");
    EXPECT_EQ(settings::stations_enabled(conn()), false);
}

TEST_F(SettingsTest, StoredTextsReadLeniently) {
    struct Case {
        const char* key;
        const char* value;
        const char* field;
        Json want;
    };
    // A number must fill the whole text, with at most one sign; anything else, overflow included,
    // gives the field's default. Switches work differently: only the exact text 1 is true and any
    // other text is false. That is why "true" turns the PIN off although its default is on.
    const std::vector<Case> cases = {
        {"checkin_port", "abc", "checkinPort", 8787},
        {"checkin_port", "", "checkinPort", 8787},
        {"checkin_port", "+", "checkinPort", 8787},
        {"checkin_port", " 9000", "checkinPort", 8787},
        {"checkin_port", "9000 ", "checkinPort", 8787},
        {"checkin_port", "99999999999999999999", "checkinPort", 8787},
        {"checkin_port", "80", "checkinPort", 80},  // not range-checked when read
        {"checkin_port", "+9000", "checkinPort", 9000},
        {"enrollment_fee_cents", "-5", "enrollmentFeeCents", -5},
        {"enrollment_fee_cents", "12.5", "enrollmentFeeCents", 0},
        {"enrollment_fee_cents", "-", "enrollmentFeeCents", 0},
        {"enrollment_fee_cents", "+-3", "enrollmentFeeCents", 0},
        {"checkin_pin_enabled", "true", "checkinPinEnabled", false},
        {"checkin_pin_enabled", " 1", "checkinPinEnabled", false},
        {"checkin_pin_enabled", "", "checkinPinEnabled", false},
        {"checkin_tablet_enabled", "1", "checkinTabletEnabled", true},
        {"checkin_tablet_enabled", "true", "checkinTabletEnabled", false},
        {"checkin_attendance_enabled", "01", "checkinAttendanceEnabled", false},
    };
    for (const auto& c : cases) {
        // Each case is undone before the next. ROLLBACK TO reverts the row but leaves the
        // savepoint open, so RELEASE has to follow.
        crm_fixtures::exec(conn(), "SAVEPOINT c");
        put(c.key, c.value);
        EXPECT_EQ(get()[c.field], c.want) << c.key << "=" << c.value;
        crm_fixtures::exec(conn(), "ROLLBACK TO c; RELEASE c");
    }
    // The lowest 64-bit value still parses, and one above the highest gives nothing instead of
    // wrapping round.
    EXPECT_EQ(settings::parse_integer("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(settings::parse_integer("9223372036854775808"), std::nullopt);
}

TEST_F(SettingsTest, SavingChecksAndGivesOmittedFieldsTheirDefaults) {
    set({{"enrollmentFeeCents", 2500},
         {"checkinPinEnabled", false},
         {"checkinTabletEnabled", true},
         {"checkinPort", 9000}});
    EXPECT_EQ(stored("checkin_pin_enabled"), "0");
    EXPECT_EQ(stored("checkin_tablet_enabled"), "1");
    // Only the fee: the rest goes back to the defaults, not to the stored values.
    Json only_fee = DEFAULTS;
    // The save before this one stored port 9000 and the PIN off; saving the fee alone brings back
    // 8787 and the PIN on. A caller that wants to keep a value has to send it again. The unknown
    // field is ignored.
    only_fee["enrollmentFeeCents"] = 100;
    EXPECT_EQ(set({{"enrollmentFeeCents", 100}, {"unknown", "x"}}), only_fee);

    struct Case {
        Json settings;
        const char* message;  // nullptr: accepted
    };
    // In the first case both fields are wrong and the fee's message wins, so the fee is checked
    // before the port. Both ends of the port range are allowed: 1023 and 65536 are refused, 1024
    // and 65535 accepted. The fee is the only field that must be present, and an explicit null is
    // an error, not the same as leaving the field out.
    const std::vector<Case> cases = {
        {{{"enrollmentFeeCents", -1}, {"checkinPort", 80}},
         "la quota d'iscrizione non puo' essere negativa"},
        {{{"enrollmentFeeCents", 0}, {"checkinPort", 80}},
         "la porta del tablet va da 1024 a 65535"},
        {{{"enrollmentFeeCents", 0}, {"checkinPort", 1023}},
         "la porta del tablet va da 1024 a 65535"},
        {{{"enrollmentFeeCents", 0}, {"checkinPort", 65536}},
         "la porta del tablet va da 1024 a 65535"},
        {{{"checkinPort", 9000}}, "argomenti non validi: missing field `enrollmentFeeCents`"},
        {{{"enrollmentFeeCents", 0}, {"checkinPinEnabled", nullptr}},
         "argomenti non validi: invalid type: unit value, expected a boolean"},
        {{{"enrollmentFeeCents", 0}, {"checkinTabletEnabled", 1}},
         "argomenti non validi: invalid type: integer `1`, expected a boolean"},
        {{{"enrollmentFeeCents", 2.5}},
         "argomenti non validi: invalid type: floating point `2.5`, expected i64"},
        {{{"enrollmentFeeCents", 0}, {"checkinPort", 1024}}, nullptr},
        {{{"enrollmentFeeCents", 0}, {"checkinPort", 65535}}, nullptr},
    };
    for (const auto& c : cases) {
        // Taken again for each case, because an accepted save changes what the next refused one
        // has to leave untouched.
        const Json before = get();
        auto r = call("crm_settings_set", Json{{"settings", c.settings}});
        if (!c.message) {
            ASSERT_TRUE(r) << c.settings.dump();
            EXPECT_EQ((*r)["checkinPort"], c.settings["checkinPort"]);
            continue;
        }
        ASSERT_FALSE(r) << c.settings.dump();
        EXPECT_EQ(r.error().code, "crm/invalid-input");
        EXPECT_EQ(r.error().message, c.message);
        // A refused save must change none of the fields, not even those that were valid.
        EXPECT_EQ(get(), before) << c.settings.dump();
    }
}

TEST_F(SettingsTest, AttendanceSinceRecordsTheDayOfEachSwitchOn) {
    const Json on = {{"enrollmentFeeCents", 0}, {"checkinAttendanceEnabled", true}};
    const Json off = {{"enrollmentFeeCents", 0}, {"checkinAttendanceEnabled", false}};
    // Without today, the date of the call's instant.
    EXPECT_EQ(set(on, std::nullopt, "2024-05-06T23:30:00Z")["checkinAttendanceEnabled"], true);
    // The date is the UTC one of the instant, so 23:30Z still counts as 6 May.
    EXPECT_EQ(stored("checkin_attendance_since"), "2024-05-06");
    set(on, "2024-05-10");  // already on: unchanged
    EXPECT_EQ(stored("checkin_attendance_since"), "2024-05-06");
    set(off, "2024-05-11");  // off: only the switch
    EXPECT_EQ(stored("checkin_attendance_enabled"), "0");
    EXPECT_EQ(stored("checkin_attendance_since"), "2024-05-06");
    set(on, "2024-05-12");
    // Only the step from off to on moves the date. Saving on again on 10 May and switching off on
    // 11 May left it at 6 May; this new switch-on sets it to 12 May.
    EXPECT_EQ(stored("checkin_attendance_since"), "2024-05-12");
    // A bad today is refused before anything is written.
    auto r = call("crm_settings_set", Json{{"settings", off}, {"today", "12/05/2024"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "crm/invalid-date");
    // The refused call asked for off with otherwise valid settings, so a switch still at 1 shows
    // that nothing was written.
    EXPECT_EQ(stored("checkin_attendance_enabled"), "1");
}

TEST_F(SettingsTest, WorkstationsSwitch) {
    ASSERT_TRUE(settings::set_stations_enabled(conn(), false));
    EXPECT_EQ(stored("stations_enabled"), "0");
    EXPECT_EQ(settings::stations_enabled(conn()), false);
    ASSERT_TRUE(settings::set_stations_enabled(conn(), true));
    EXPECT_EQ(stored("stations_enabled"), "1");
    EXPECT_EQ(settings::stations_enabled(conn()), true);
    put("stations_enabled", "true");
    // Read as strictly as the other switches: the text "true" is not 1 and counts as off.
    EXPECT_EQ(settings::stations_enabled(conn()), false);
    // The settings object does not carry it, and a save leaves it alone.
    set({{"enrollmentFeeCents", 0}});
    // The odd text planted above is still there word for word, which shows that the save did not
    // rewrite the row, not even with an equal meaning.
    EXPECT_EQ(stored("stations_enabled"), "true");
}

}  // namespace
