// The gym tables of a new database, column by column, against the documented layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "crm/migrations.hpp"
#include "crm/opening_judge.hpp"
#include "fixtures/crm/builders.hpp"

namespace {

using namespace crm_fixtures;

// name|type|notnull|default|pk|hidden, in physical order: the texts a person types last, the
// list copies of the one-line ones (stored generated columns, hidden 3) before them.
const std::map<std::string, std::vector<std::string>> COLUMNS = {
    {"crm_settings", {"key|TEXT|0|∅|1|0", "value|TEXT|1|∅|0|0"}},
    {"members",
     {"id|INTEGER|0|∅|1|0",         "birth_date|TEXT|0|∅|0|0",       "sex|TEXT|0|∅|0|0",
      "created_at|TEXT|1|∅|0|0",    "archived_at|TEXT|0|∅|0|0",      "checkin_code|TEXT|0|∅|0|0",
      "checkin_pin|TEXT|0|∅|0|0",   "list_first_name|TEXT|0|∅|0|3",  "list_last_name|TEXT|0|∅|0|3",
      "list_tax_code|TEXT|0|∅|0|3", "list_email|TEXT|0|∅|0|3",       "list_phone|TEXT|0|∅|0|3",
      "list_street|TEXT|0|∅|0|3",   "list_postal_code|TEXT|0|∅|0|3", "list_city|TEXT|0|∅|0|3",
      "list_province|TEXT|0|∅|0|3", "list_athlete_key|TEXT|0|∅|0|3", "first_name|TEXT|1|∅|0|0",
      "last_name|TEXT|1|∅|0|0",     "tax_code|TEXT|0|∅|0|0",         "email|TEXT|0|∅|0|0",
      "phone|TEXT|0|∅|0|0",         "street|TEXT|0|∅|0|0",           "postal_code|TEXT|0|∅|0|0",
      "city|TEXT|0|∅|0|0",          "province|TEXT|0|∅|0|0",         "athlete_key|TEXT|0|∅|0|0",
      "notes|TEXT|1|''|0|0"}},
    {"medical_certificates",
     {"id|INTEGER|0|∅|1|0", "member_id|INTEGER|1|∅|0|0", "kind|TEXT|1|∅|0|0",
      "expires_on|TEXT|1|∅|0|0", "created_at|TEXT|1|∅|0|0"}},
    {"plans",
     {"id|INTEGER|0|∅|1|0", "price_cents|INTEGER|1|∅|0|0", "duration_n|INTEGER|1|∅|0|0",
      "duration_unit|TEXT|1|∅|0|0", "active|INTEGER|1|1|0|0", "list_name|TEXT|0|∅|0|3",
      "rules|TEXT|1|'{}'|0|0", "name|TEXT|1|∅|0|0"}},
    {"subscriptions",
     {"id|INTEGER|0|∅|1|0", "member_id|INTEGER|1|∅|0|0", "plan_id|INTEGER|0|∅|0|0",
      "price_cents|INTEGER|1|∅|0|0", "duration_n|INTEGER|1|∅|0|0", "duration_unit|TEXT|1|∅|0|0",
      "start_date|TEXT|1|∅|0|0", "end_date|TEXT|1|∅|0|0", "renewal_of|INTEGER|0|∅|0|0",
      "enrollment_fee_cents|INTEGER|1|0|0|0", "cancelled_on|TEXT|0|∅|0|0",
      "refund_cents|INTEGER|0|∅|0|0", "created_at|TEXT|1|∅|0|0", "entries_total|INTEGER|0|∅|0|0",
      "list_plan_name|TEXT|0|∅|0|3", "list_cancel_reason|TEXT|0|∅|0|3", "plan_name|TEXT|1|∅|0|0",
      "cancel_reason|TEXT|0|∅|0|0"}},
    {"subscription_suspensions",
     {"id|INTEGER|0|∅|1|0", "subscription_id|INTEGER|1|∅|0|0", "from_date|TEXT|1|∅|0|0",
      "to_date|TEXT|0|∅|0|0", "list_reason|TEXT|0|∅|0|3", "reason|TEXT|1|''|0|0"}},
    {"crm_rooms",
     {"id|INTEGER|0|∅|1|0", "capacity|INTEGER|0|∅|0|0", "archived_at|TEXT|0|∅|0|0",
      "created_at|TEXT|1|∅|0|0", "list_name|TEXT|0|∅|0|3", "list_color|TEXT|0|∅|0|3",
      "name|TEXT|1|∅|0|0", "color|TEXT|0|∅|0|0"}},
    {"crm_instructors",
     {"id|INTEGER|0|∅|1|0", "archived_at|TEXT|0|∅|0|0", "created_at|TEXT|1|∅|0|0",
      "list_name|TEXT|0|∅|0|3", "list_phone|TEXT|0|∅|0|3", "list_color|TEXT|0|∅|0|3",
      "name|TEXT|1|∅|0|0", "phone|TEXT|1|''|0|0", "color|TEXT|0|∅|0|0"}},
    {"crm_courses",
     {"id|INTEGER|0|∅|1|0", "default_capacity|INTEGER|1|∅|0|0",
      "default_duration_min|INTEGER|1|∅|0|0", "default_room_id|INTEGER|0|∅|0|0",
      "default_instructor_id|INTEGER|0|∅|0|0", "archived_at|TEXT|0|∅|0|0",
      "created_at|TEXT|1|∅|0|0", "list_name|TEXT|0|∅|0|3", "list_color|TEXT|0|∅|0|3",
      "list_description|TEXT|0|∅|0|3", "name|TEXT|1|∅|0|0", "color|TEXT|0|∅|0|0",
      "description|TEXT|1|''|0|0"}},
    {"agenda_series",
     {"id|INTEGER|0|∅|1|0",
      "kind|TEXT|1|∅|0|0",
      "member_id|INTEGER|0|∅|0|0",
      "start_date|TEXT|1|∅|0|0",
      "all_day|INTEGER|1|∅|0|0",
      "start_time|TEXT|0|∅|0|0",
      "duration_min|INTEGER|0|∅|0|0",
      "days|INTEGER|0|∅|0|0",
      "freq|TEXT|1|∅|0|0",
      "interval|INTEGER|1|1|0|0",
      "by_weekday|TEXT|0|∅|0|0",
      "until_date|TEXT|0|∅|0|0",
      "count|INTEGER|0|∅|0|0",
      "created_at|TEXT|1|∅|0|0",
      "course_id|INTEGER|0|∅|0|0",
      "room_id|INTEGER|0|∅|0|0",
      "instructor_id|INTEGER|0|∅|0|0",
      "capacity|INTEGER|0|∅|0|0",
      "list_category|TEXT|0|∅|0|3",
      "list_title|TEXT|0|∅|0|3",
      "list_color|TEXT|0|∅|0|3",
      "category|TEXT|0|∅|0|0",
      "title|TEXT|1|∅|0|0",
      "color|TEXT|0|∅|0|0",
      "notes|TEXT|1|''|0|0"}},
    {"agenda_exceptions",
     {"id|INTEGER|0|∅|1|0", "series_id|INTEGER|1|∅|0|0", "original_date|TEXT|1|∅|0|0",
      "action|TEXT|1|∅|0|0", "date|TEXT|0|∅|0|0", "start_time|TEXT|0|∅|0|0",
      "duration_min|INTEGER|0|∅|0|0", "done_at|TEXT|0|∅|0|0", "room_id|INTEGER|0|∅|0|0",
      "instructor_id|INTEGER|0|∅|0|0", "capacity|INTEGER|0|∅|0|0", "list_title|TEXT|0|∅|0|3",
      "list_notes|TEXT|0|∅|0|3", "title|TEXT|0|∅|0|0", "notes|TEXT|0|∅|0|0"}},
    {"crm_bookings",
     {"id|INTEGER|0|∅|1|0", "series_id|INTEGER|1|∅|0|0", "occurrence_date|TEXT|1|∅|0|0",
      "member_id|INTEGER|1|∅|0|0", "status|TEXT|1|∅|0|0", "forced|TEXT|0|∅|0|0",
      "promoted_at|TEXT|0|∅|0|0", "notified_at|TEXT|0|∅|0|0", "created_at|TEXT|1|∅|0|0",
      "cancelled_at|TEXT|0|∅|0|0", "attended_at|TEXT|0|∅|0|0"}},
    {"crm_devices",
     {"id|INTEGER|0|∅|1|0", "token_hash|TEXT|1|∅|0|0", "paired_at|TEXT|1|∅|0|0",
      "last_seen_at|TEXT|0|∅|0|0", "revoked_at|TEXT|0|∅|0|0", "clock_skew_seconds|INTEGER|0|∅|0|0",
      "rejected_count|INTEGER|1|0|0|0", "sign_secret|TEXT|0|∅|0|0", "seq|INTEGER|1|0|0|0",
      "kind|TEXT|1|'tablet'|0|0", "mch|TEXT|0|∅|0|0", "app_version|TEXT|0|∅|0|0",
      "list_name|TEXT|0|∅|0|3", "name|TEXT|1|∅|0|0"}},
    {"crm_visits",
     {"id|INTEGER|0|∅|1|0", "member_id|INTEGER|1|∅|0|0", "at|TEXT|1|∅|0|0",
      "direction|TEXT|1|∅|0|0", "source|TEXT|1|∅|0|0", "device_id|INTEGER|0|∅|0|0",
      "warnings|TEXT|1|'[]'|0|0", "created_at|TEXT|1|∅|0|0", "client_id|TEXT|0|∅|0|0",
      "device_at|TEXT|0|∅|0|0"}},
    {"crm_station_requests",
     {"device_id|INTEGER|1|∅|1|0", "request_id|TEXT|1|∅|2|0", "response|TEXT|1|∅|0|0",
      "at|INTEGER|1|∅|0|0"}},
};

// child table.column -> parent(column), no ON DELETE / ON UPDATE action.
const std::set<std::string> REFERENCES = {
    "medical_certificates.member_id->members(id)",
    "subscriptions.member_id->members(id)",
    "agenda_series.member_id->members(id)",
    "crm_bookings.member_id->members(id)",
    "crm_visits.member_id->members(id)",
    "subscriptions.plan_id->plans(id)",
    "subscriptions.renewal_of->subscriptions(id)",
    "subscription_suspensions.subscription_id->subscriptions(id)",
    "crm_courses.default_room_id->crm_rooms(id)",
    "agenda_series.room_id->crm_rooms(id)",
    "agenda_exceptions.room_id->crm_rooms(id)",
    "crm_courses.default_instructor_id->crm_instructors(id)",
    "agenda_series.instructor_id->crm_instructors(id)",
    "agenda_exceptions.instructor_id->crm_instructors(id)",
    "agenda_series.course_id->crm_courses(id)",
    "agenda_exceptions.series_id->agenda_series(id)",
    "crm_bookings.series_id->agenda_series(id)",
    "crm_visits.device_id->crm_devices(id)",
    "crm_station_requests.device_id->crm_devices(id)",
};

// Named indexes: name|unique|partial|columns.
const std::set<std::string> INDEXES = {
    "members_last_name|0|0|list_last_name,list_first_name",
    "members_athlete|0|0|athlete_key",
    "members_checkin_code|1|1|checkin_code",
    "members_checkin_pin|1|1|checkin_pin",
    "medical_certificates_member|0|0|member_id,expires_on",
    "subscriptions_member|0|0|member_id,start_date",
    "subscriptions_renewal|0|0|renewal_of",
    "subscription_suspensions_sub|0|0|subscription_id",
    "agenda_series_start|0|0|start_date",
    "agenda_series_member|0|0|member_id",
    "agenda_series_course|0|0|course_id",
    "crm_bookings_lesson|0|0|series_id,occurrence_date",
    "crm_bookings_member|0|0|member_id",
    "crm_bookings_once|1|1|series_id,occurrence_date,member_id",
    "crm_devices_mch|1|1|mch",
    "crm_visits_member|0|0|member_id,at",
    "crm_visits_at|0|0|at",
    "crm_visits_client|1|1|client_id",
};

// Key and UNIQUE constraints: table|origin|columns.
const std::set<std::string> CONSTRAINTS = {
    "crm_settings|pk|key",
    "members|u|tax_code",
    "agenda_exceptions|u|series_id,original_date",
    "crm_devices|u|token_hash",
    "crm_station_requests|pk|device_id,request_id",
};

// Joins an index's column names with commas, in key order. The order by seqno matters because an
// index on (a, b) is not one on (b, a): members_last_name has to come out as
// list_last_name,list_first_name to match INDEXES.
std::string index_columns(const Connection& c, const std::string& index) {
    std::string cols;
    for (const auto& line :
         dump(c, fmt::format("SELECT name FROM pragma_index_info('{}') ORDER BY seqno", index))) {
        // The comma goes in front of the second and later names, so a one-column index gives just
        // "at" and series_id and occurrence_date give "series_id,occurrence_date".
        if (!cols.empty()) cols += ',';
        cols += line;
    }
    return cols;
}

// GoogleTest builds a new fixture object for each test, so each one has its own directory and
// starts without a database. The fixture only names the path: nothing here creates the sub
// directory or the file, so open_database has to make both.
class NewDatabase : public ::testing::Test {
  protected:
    TempDir dir;
    // Initialised from dir, so it must stay declared after it: members are built in declaration
    // order.
    std::filesystem::path db = dir.path / "sub" / "bravon.db";
};

TEST_F(NewDatabase, GymTablesMatchTheDocumentedLayout) {
    {
        // The inner block ends the store's life before the file is opened again, so the checks
        // below read what was written to the database and not the state of the object that created
        // it.
        auto store = crm::open_database(db);
        ASSERT_TRUE(store) << store.error().message();
    }
    auto c = open(db);
    // Copied into a set for the lookups below. A name listed twice in TABLES would collapse here
    // and make the count fall short of 15.
    const std::set<std::string> gym(crm::schema::TABLES.begin(), crm::schema::TABLES.end());
    // Stops the test on a wrong count, since the foreign key and index checks walk this set and
    // would say little about an incomplete list.
    ASSERT_EQ(gym.size(), 15u);
    for (const auto& [table, cols] : COLUMNS) {
        // Checks one direction only. Together with the two counts of 15 it proves that COLUMNS and
        // TABLES hold the same names: 15 distinct names, all found in a set of 15.
        EXPECT_TRUE(gym.contains(table)) << table;
        EXPECT_EQ(dump(c, fmt::format("SELECT name, type, \"notnull\", dflt_value, pk, hidden "
                                      "FROM pragma_table_xinfo('{}') ORDER BY cid",
                                      table)),
                  cols)
            << table;
    }
    EXPECT_EQ(COLUMNS.size(), 15u);

    // Filled over all the tables and compared once after the loop, so that something extra in the
    // database shows up as well as something missing.
    std::set<std::string> refs, named, constraints;
    for (const std::string& table : gym) {
        // from, table and to are SQL keywords, hence the quotes. SQLite reports a NULL in to when
        // a declaration names no parent column, so the (id) in REFERENCES also requires the column
        // to be written out in the schema.
        for (const auto& fk : dump(c, fmt::format("SELECT \"from\", \"table\", \"to\", on_update, "
                                                  "on_delete FROM pragma_foreign_key_list('{}')",
                                                  table))) {
            // from|parent|to|NO ACTION|NO ACTION
            auto p1 = fk.find('|'), p2 = fk.find('|', p1 + 1), p3 = fk.find('|', p2 + 1);
            // For member_id|members|id|NO ACTION|NO ACTION the bars are at p1 = 9, p2 = 17 and p3
            // = 20. What follows p3 is both actions together, so a single comparison covers update
            // and delete.
            EXPECT_EQ(fk.substr(p3 + 1), "NO ACTION|NO ACTION") << table << ": " << fk;
            // With the same row in medical_certificates, the pieces are member_id, then 7
            // characters from 10 (members) and 2 from 18 (id), which give
            // medical_certificates.member_id->members(id).
            refs.insert(fmt::format("{}.{}->{}({})", table, fk.substr(0, p1),
                                    fk.substr(p1 + 1, p2 - p1 - 1),
                                    fk.substr(p2 + 1, p3 - p2 - 1)));
        }
        // origin tells how an index came about: c for CREATE INDEX, u for a UNIQUE constraint, pk
        // for a primary key. A lone INTEGER PRIMARY KEY is the rowid itself and has no index,
        // which is why the id columns do not appear in CONSTRAINTS.
        for (const auto& ix : dump(c, fmt::format("SELECT name, \"unique\", partial, origin FROM "
                                                  "pragma_index_list('{}')",
                                                  table))) {
            // The name is cut at the first bar and the origin at the last, so the two flags
            // between them need no parsing.
            auto p1 = ix.find('|');
            const std::string name = ix.substr(0, p1);
            const std::string origin = ix.substr(ix.rfind('|') + 1);
            // A named index keeps its flags and swaps the origin for its columns:
            // members_checkin_code|1|1|c becomes members_checkin_code|1|1|checkin_code. The index
            // behind a constraint has a name generated by SQLite, so the table stands in its
            // place, as in crm_devices|u|token_hash.
            if (origin == "c")
                named.insert(ix.substr(0, ix.rfind('|')) + "|" + index_columns(c, name));
            else
                constraints.insert(table + "|" + origin + "|" + index_columns(c, name));
        }
    }
    EXPECT_EQ(refs, REFERENCES);
    EXPECT_EQ(named, INDEXES);
    // INDEXES is a set, so an entry pasted twice would vanish without notice; the count catches
    // that.
    EXPECT_EQ(INDEXES.size(), 18u);
    // Holds only the uniqueness declared in the tables themselves. The check-in codes, the PINs,
    // mch, client_id and the one booking per lesson rest on partial unique indexes and are in
    // INDEXES with both flags at 1.
    EXPECT_EQ(constraints, CONSTRAINTS);

    // Only the gym tables, the document stores and SQLite's own counter table; no views, and no
    // triggers but the document store's own, which keep the entries' figures.
    EXPECT_EQ(int_of(c,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'view' OR (type = "
                     "'trigger' AND tbl_name <> 'entries')"),
              0);
    // In LIKE a bare underscore matches any one character, so the first is escaped to be literal
    // and the last is left as a wildcard: a table called members_v2 would be counted, one called
    // members_view would not.
    EXPECT_EQ(int_of(c,
                     "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE "
                     "'%\\_v_' ESCAPE '\\'"),
              0);

    // The whole table is compared, so a further row in a new database fails too.
    // checkin_attendance_since is there with an empty text, not missing. The judge version comes
    // from its constant and needs no edit here when that changes, while the schema version is a
    // literal and does.
    EXPECT_EQ(
        dump(c, "SELECT key, value FROM crm_settings ORDER BY key"),
        (std::vector<std::string>{
            "checkin_attendance_enabled|0", "checkin_attendance_since|", "checkin_pin_enabled|1",
            "checkin_port|8787", "checkin_tablet_enabled|0", "enrollment_fee_cents|0",
            "schema_version|7", "stored_judged|" + std::to_string(crm::stored::JUDGE_VERSION)}));
    // A new file gets no copy.
    std::vector<std::string> files;
    // Runs while c is still open. SQLite keeps the -wal and -shm files beside a database in WAL
    // mode and normally removes them when the last connection closes, so closing c first would
    // change the list.
    for (const auto& e : std::filesystem::directory_iterator(db.parent_path()))
        files.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before the comparison.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"bravon.db", "bravon.db-shm", "bravon.db-wal"}));
}

// Tries out the rules that the layout test can only see as flags, such as the conditions of the
// partial indexes and the CHECKs. The statements build on each other: refused ones go through
// fails, and those that must succeed go through exec and prepare the next step.
TEST_F(NewDatabase, ConstraintsOfTheGymTables) {
    auto store = crm::open_database(db);
    ASSERT_TRUE(store);
    // The store's own connection is used, not a second one, because SQLite enforces foreign keys
    // per connection: the refusals at the end hold only where enforcement is switched on.
    const Connection& c = store->conn();
    // The ids are written out because later statements name them. Member 1 gets the booking and
    // later the codes, member 2 tries to take the same codes, and member 3 stays free of both for
    // the checks at the end.
    exec(c, R"(
INSERT INTO members (id, first_name, last_name, created_at) VALUES (1, 'A', 'A', 'x'), (2, 'B', 'B', 'x'),
  (3, 'C', 'C', 'x');
INSERT INTO agenda_series (id, kind, title, start_date, all_day, freq, created_at)
  VALUES (1, 'lesson', 'Yoga', '2024-01-01', 0, 'weekly', 'x');
INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, created_at)
  VALUES (1, '2024-01-01', 1, 'booked', 'x');
INSERT INTO crm_devices (name, token_hash, paired_at, kind, mch) VALUES ('p', 'h1', 'x', 'postazione', 'm1');
)");
    // True only for a statement refused with db/constraint. One that succeeds, or fails with
    // another code, gives false, so an unrelated error does not pass for a working constraint.
    auto fails = [&](std::string_view sql) {
        auto r = c.exec(sql);
        return !r && std::string(r.error().code()) == "db/constraint";
    };
    // One live booking per member and occurrence; a cancelled one frees the place.
    EXPECT_TRUE(
        fails("INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, "
              "created_at) VALUES (1, '2024-01-01', 1, 'waiting', 'x')"));
    // The cancelled row no longer meets the condition of crm_bookings_once and drops out of that
    // index, which lets the same series, date and member in again below. The refused 'waiting' row
    // shows that a place on the waiting list counts as live too.
    exec(c, "UPDATE crm_bookings SET status = 'cancelled'");
    exec(c,
         "INSERT INTO crm_bookings (series_id, occurrence_date, member_id, status, created_at) "
         "VALUES (1, '2024-01-01', 1, 'booked', 'x')");
    // Unique codes, PINs and tax codes; any number of NULLs.
    exec(c,
         "UPDATE members SET checkin_code = 'Q1', checkin_pin = '1234', tax_code = 'T1' WHERE id = "
         "1");
    // Each attempt sets one column of member 2, whose other two are still NULL, so each refusal
    // can come only from the column under test.
    EXPECT_TRUE(fails("UPDATE members SET checkin_code = 'Q1' WHERE id = 2"));
    EXPECT_TRUE(fails("UPDATE members SET checkin_pin = '1234' WHERE id = 2"));
    // Unlike the code and the PIN, the tax code is covered by a plain UNIQUE constraint. Several
    // members without one still fit, because SQLite treats NULLs in a unique index as different
    // from each other.
    EXPECT_TRUE(fails("UPDATE members SET tax_code = 'T1' WHERE id = 2"));
    // One live pairing per machine; after revocation the machine pairs again.
    EXPECT_TRUE(
        fails("INSERT INTO crm_devices (name, token_hash, paired_at, mch) VALUES ('q', 'h2', 'x', "
              "'m1')"));
    // Revoking takes the row out of the partial index on mch, but not out of the UNIQUE constraint
    // on token_hash. The new pairing can therefore reuse 'm1' but needs a hash of its own, 'h2'.
    exec(c, "UPDATE crm_devices SET revoked_at = 'x'");
    exec(
        c,
        "INSERT INTO crm_devices (name, token_hash, paired_at, mch) VALUES ('q', 'h2', 'x', 'm1')");
    // The second pairing gave no kind, so the column default applies, even for a row that has an
    // mch.
    EXPECT_EQ(text_of(c, "SELECT kind FROM crm_devices WHERE token_hash = 'h2'"), "tablet");
    // Checks, and references without an ON DELETE action.
    EXPECT_TRUE(fails("UPDATE members SET sex = 'Q' WHERE id = 3"));
    // Member 3 exists, so the foreign key is satisfied and the refusal comes from the value 'web'
    // in source.
    EXPECT_TRUE(
        fails("INSERT INTO crm_visits (member_id, at, direction, source, created_at) VALUES (3, "
              "'x', 'in', 'web', 'x')"));
    // Member 1 still has bookings, and with no ON DELETE action SQLite refuses the delete instead
    // of removing or detaching them.
    EXPECT_TRUE(fails("DELETE FROM members WHERE id = 1"));
    // Here the source is 'qr' and it is the member that does not exist: there is no row with id 9.
    EXPECT_TRUE(
        fails("INSERT INTO crm_visits (member_id, at, direction, source, created_at) VALUES (9, "
              "'x', 'in', 'qr', 'x')"));
    // A membership whose plan is gone keeps its snapshot with plan_id NULL.
    exec(c,
         "INSERT INTO subscriptions (member_id, plan_id, plan_name, price_cents, duration_n, "
         "duration_unit, "
         "start_date, end_date, created_at) VALUES (3, NULL, 'Vecchio', 100, 1, 'day', "
         "'2024-01-01', '2024-01-01', 'x')");
}

}  // namespace
