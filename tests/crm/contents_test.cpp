// What a whole restore would replace: `crm_gym_counts` counts each table's rows and the settings
// that differ from a fresh gym's, on a real database file.

#include "crm/contents.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crm/settings.hpp"
#include "members_fixture.hpp"

namespace {

using members_fixture::GymDb;
using members_fixture::Json;

// The counts are read through the command itself with empty arguments, so the tests see the answer
// a caller gets, key order included.
class GymCountsTest : public GymDb {
  protected:
    Json counts() const { return ok("crm_gym_counts", Json::object()); }
};

// The answer of an empty gym. Tests that expect something else either copy it and change the keys
// they touched, or spell out all nine, so a count that rises by mistake in another table fails
// too.
const Json NOTHING = {{"members", 0}, {"plans", 0},       {"courses", 0},
                      {"rooms", 0},   {"instructors", 0}, {"events", 0},
                      {"passes", 0},  {"devices", 0},     {"settings", 0}};

TEST_F(GymCountsTest, AFreshGymHoldsNothingInTheAnswersOrder) {
    const Json got = counts();
    EXPECT_EQ(got, NOTHING);
    std::string keys;
    // A space follows each key, so the expected text ends with one as well.
    for (const auto& [k, v] : got.items()) keys += k + " ";
    EXPECT_EQ(keys, "members plans courses rooms instructors events passes devices settings ");
}

// A new gym with no members yet, set up with two plans, a room and an enrollment fee, holds
// something a restore would replace.
TEST_F(GymCountsTest, ASetUpWithoutMembersCounts) {
    // One statement inserts two rows, so `plans` must come back as 2: rows are counted, not
    // writes.
    exec(
        "INSERT INTO plans (name, price_cents, duration_n, duration_unit) VALUES "
        "('Mensile', 4500, 1, 'month'), ('Annuale', 39000, 12, 'month')");
    exec("INSERT INTO crm_rooms (name, created_at) VALUES ('Sala A', '2025-01-01T00:00:00Z')");
    // The fee is set through the command; 3000 differs from the fresh fee, which gives the single
    // changed setting.
    ok("crm_settings_set", Json{{"settings", {{"enrollmentFeeCents", 3000}}}});
    Json want = NOTHING;
    want["plans"] = 2;
    want["rooms"] = 1;
    want["settings"] = 1;
    EXPECT_EQ(counts(), want);
}

TEST_F(GymCountsTest, EveryTableCountsItsRowsArchivedAndRevokedOnesIncluded) {
    // The id is kept because both the archiving and the visits below refer to this member.
    const auto anna = member("Anna", "Rossi");
    member("Bruno", "Verdi");
    // Archiving keeps the row, so Anna still counts and `members` is 2 together with Bruno.
    ok("crm_member_archive", Json{{"id", anna}});
    exec(
        "INSERT INTO crm_courses (name, default_capacity, default_duration_min, created_at) "
        "VALUES ('Yoga', 12, 60, '2025-01-01T00:00:00Z')");
    // Carla is archived and Dario is not; both count.
    exec(
        "INSERT INTO crm_instructors (name, created_at, archived_at) VALUES "
        "('Carla', '2025-01-01T00:00:00Z', '2025-02-01T00:00:00Z'), "
        "('Dario', '2025-01-01T00:00:00Z', NULL)");
    // `events` counts series, not the days they fall on: the weekly task adds 1 however often it
    // repeats.
    exec(
        "INSERT INTO agenda_series (kind, title, start_date, all_day, freq, created_at) VALUES "
        "('generic', 'Riunione', '2025-03-01', 1, 'none', '2025-01-01T00:00:00Z'), "
        "('task', 'Pulizie', '2025-03-02', 1, 'weekly', '2025-01-01T00:00:00Z')");
    // `passes` counts visit rows in either direction and from either source: two in and one out
    // give 3 for a single member.
    exec(
        fmt::format("INSERT INTO crm_visits (member_id, at, direction, source, created_at) VALUES "
                    "({0}, '2025-03-01T09:00:00', 'in', 'reception', '2025-03-01T09:00:00Z'), "
                    "({0}, '2025-03-01T10:00:00', 'out', 'reception', '2025-03-01T10:00:00Z'), "
                    "({0}, '2025-03-02T09:00:00', 'in', 'qr', '2025-03-02T09:00:00Z')",
                    anna));
    // The only device is already revoked and still counts as 1.
    exec(
        "INSERT INTO crm_devices (name, token_hash, paired_at, revoked_at) VALUES "
        "('Ingresso', 'h1', '2025-01-01T00:00:00Z', '2025-02-01T00:00:00Z')");
    const Json want = {{"members", 2}, {"plans", 0},       {"courses", 1},
                       {"rooms", 0},   {"instructors", 2}, {"events", 2},
                       {"passes", 3},  {"devices", 1},     {"settings", 0}};
    EXPECT_EQ(counts(), want);
}

TEST_F(GymCountsTest, SettingsCountWhenTheyDifferFromAFreshGymsAsTheyRead) {
    namespace settings = crm::settings;
    struct Case {
        const char* key;
        const char* value;
        int changed;
    };
    // The comparison is made on the value as it reads, not on the stored text. `abc` reads as the
    // fresh fee and counts 0, while `true` does not read as the fresh PIN setting and counts 1.
    // The attendance date alone is not counted.
    const Case cases[] = {
        {"enrollment_fee_cents", "2500", 1},
        {"enrollment_fee_cents", "0", 0},
        {"enrollment_fee_cents", "abc", 0},
        {"checkin_pin_enabled", "0", 1},
        {"checkin_pin_enabled", "true", 1},
        {"checkin_tablet_enabled", "1", 1},
        {"checkin_attendance_enabled", "1", 1},
        {"checkin_attendance_since", "2025-01-01", 0},
        {"checkin_port", "9000", 1},
        {"checkin_port", "8787", 0},
        {"stations_enabled", "1", 1},
        {"stations_enabled", "0", 0},
    };
    for (const auto& c : cases) {
        // Drops what the previous case wrote, so the count is 0 or 1 for one key alone. The
        // `schema_version` row stays.
        exec("DELETE FROM crm_settings WHERE key <> 'schema_version'");
        ASSERT_TRUE(settings::write_setting(conn(), c.key, c.value));
        EXPECT_EQ(counts()["settings"], c.changed) << c.key << "=" << c.value;
    }
    // All six at once.
    ok("crm_settings_set", Json{{"settings",
                                 {{"enrollmentFeeCents", 1},
                                  {"checkinPinEnabled", false},
                                  {"checkinTabletEnabled", true},
                                  {"checkinAttendanceEnabled", true},
                                  {"checkinPort", 9001}}}});
    // The stations switch is set by its own function, outside the settings record: five settings
    // above plus this one make 6.
    ASSERT_TRUE(settings::set_stations_enabled(conn(), true));
    EXPECT_EQ(counts()["settings"], 6);
}

}  // namespace
