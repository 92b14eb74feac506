/*
 * Holds the SQL that builds the gym's database and carries it forward one schema step at a time,
 * and hands that text out by step number; nothing here opens a database or runs a statement. Step
 * n takes a database from state n - 1 to state n, and later batches alter, copy or drop tables
 * that earlier ones made, so they have to run in ascending order with none skipped. A second
 * lookup names the tables that a step replaces by a copy, under their final names. The texts and
 * the name lists are compile-time constants, so what both lookups return stays valid for the whole
 * run.
 */
#include "crm/schema.hpp"

namespace crm::schema {

namespace {

// 0 -> 1: members, certificates, plans, memberships and their suspensions.
constexpr std::string_view STEP_1 = R"sql(
CREATE TABLE members (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    birth_date TEXT,
    tax_code TEXT UNIQUE,
    sex TEXT CHECK (sex IN ('M','F','X')),
    email TEXT,
    phone TEXT,
    street TEXT,
    postal_code TEXT,
    city TEXT,
    province TEXT,
    notes TEXT NOT NULL DEFAULT '',
    athlete_key TEXT,
    created_at TEXT NOT NULL,
    archived_at TEXT
);
CREATE INDEX members_last_name ON members (last_name, first_name);
CREATE INDEX members_athlete ON members (athlete_key);

CREATE TABLE medical_certificates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    member_id INTEGER NOT NULL REFERENCES members(id),
    kind TEXT NOT NULL CHECK (kind IN ('non_agonistico','agonistico')),
    expires_on TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX medical_certificates_member ON medical_certificates (member_id, expires_on);

CREATE TABLE plans (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    price_cents INTEGER NOT NULL CHECK (price_cents >= 0),
    duration_n INTEGER NOT NULL CHECK (duration_n > 0),
    duration_unit TEXT NOT NULL CHECK (duration_unit IN ('day','month')),
    rules TEXT NOT NULL DEFAULT '{}',
    active INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE subscriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    member_id INTEGER NOT NULL REFERENCES members(id),
    plan_id INTEGER NOT NULL REFERENCES plans(id),
    plan_name TEXT NOT NULL,
    price_cents INTEGER NOT NULL,
    duration_n INTEGER NOT NULL,
    duration_unit TEXT NOT NULL,
    start_date TEXT NOT NULL,
    end_date TEXT NOT NULL,
    renewal_of INTEGER REFERENCES subscriptions(id),
    enrollment_fee_cents INTEGER NOT NULL DEFAULT 0,
    cancelled_on TEXT,
    cancel_reason TEXT,
    refund_cents INTEGER,
    created_at TEXT NOT NULL
);
CREATE INDEX subscriptions_member ON subscriptions (member_id, start_date);
CREATE INDEX subscriptions_renewal ON subscriptions (renewal_of);

CREATE TABLE subscription_suspensions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    subscription_id INTEGER NOT NULL REFERENCES subscriptions(id),
    from_date TEXT NOT NULL,
    to_date TEXT,
    reason TEXT NOT NULL DEFAULT ''
);
CREATE INDEX subscription_suspensions_sub ON subscription_suspensions (subscription_id);
)sql";

// 1 -> 2: the agenda (no lessons yet).
constexpr std::string_view STEP_2 = R"sql(
CREATE TABLE agenda_series (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL CHECK (kind IN ('generic','appointment','gym_event','task')),
    category TEXT,
    title TEXT NOT NULL,
    notes TEXT NOT NULL DEFAULT '',
    color TEXT,
    member_id INTEGER REFERENCES members(id),
    start_date TEXT NOT NULL,
    all_day INTEGER NOT NULL,
    start_time TEXT,
    duration_min INTEGER,
    days INTEGER,
    freq TEXT NOT NULL CHECK (freq IN ('none','daily','weekly','monthly','yearly')),
    interval INTEGER NOT NULL DEFAULT 1,
    by_weekday TEXT,
    until_date TEXT,
    count INTEGER,
    created_at TEXT NOT NULL
);
CREATE INDEX agenda_series_start ON agenda_series (start_date);
CREATE INDEX agenda_series_member ON agenda_series (member_id);

CREATE TABLE agenda_exceptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER NOT NULL REFERENCES agenda_series(id),
    original_date TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('skip','move','keep')),
    date TEXT,
    start_time TEXT,
    duration_min INTEGER,
    title TEXT,
    notes TEXT,
    done_at TEXT,
    UNIQUE (series_id, original_date)
);
)sql";

// 2 -> 3: rooms, instructors, courses and bookings; agenda_series rebuilt with the lesson columns
// (ids kept), exceptions gain room, instructor and capacity.
constexpr std::string_view STEP_3 = R"sql(
CREATE TABLE crm_rooms (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    capacity INTEGER,
    color TEXT,
    archived_at TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE crm_instructors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    phone TEXT NOT NULL DEFAULT '',
    color TEXT,
    archived_at TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE crm_courses (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    color TEXT,
    default_capacity INTEGER NOT NULL,
    default_duration_min INTEGER NOT NULL,
    default_room_id INTEGER REFERENCES crm_rooms(id),
    default_instructor_id INTEGER REFERENCES crm_instructors(id),
    archived_at TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE agenda_series_v3 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL CHECK (kind IN ('generic','appointment','gym_event','task','lesson')),
    category TEXT,
    title TEXT NOT NULL,
    notes TEXT NOT NULL DEFAULT '',
    color TEXT,
    member_id INTEGER REFERENCES members(id),
    start_date TEXT NOT NULL,
    all_day INTEGER NOT NULL,
    start_time TEXT,
    duration_min INTEGER,
    days INTEGER,
    freq TEXT NOT NULL CHECK (freq IN ('none','daily','weekly','monthly','yearly')),
    interval INTEGER NOT NULL DEFAULT 1,
    by_weekday TEXT,
    until_date TEXT,
    count INTEGER,
    created_at TEXT NOT NULL,
    course_id INTEGER REFERENCES crm_courses(id),
    room_id INTEGER REFERENCES crm_rooms(id),
    instructor_id INTEGER REFERENCES crm_instructors(id),
    capacity INTEGER
);
INSERT INTO agenda_series_v3 (id, kind, category, title, notes, color, member_id, start_date,
    all_day, start_time, duration_min, days, freq, interval, by_weekday, until_date, count,
    created_at)
SELECT id, kind, category, title, notes, color, member_id, start_date,
    all_day, start_time, duration_min, days, freq, interval, by_weekday, until_date, count,
    created_at
FROM agenda_series;
DROP TABLE agenda_series;
ALTER TABLE agenda_series_v3 RENAME TO agenda_series;
CREATE INDEX agenda_series_start ON agenda_series (start_date);
CREATE INDEX agenda_series_member ON agenda_series (member_id);
CREATE INDEX agenda_series_course ON agenda_series (course_id);

ALTER TABLE agenda_exceptions ADD COLUMN room_id INTEGER REFERENCES crm_rooms(id);
ALTER TABLE agenda_exceptions ADD COLUMN instructor_id INTEGER REFERENCES crm_instructors(id);
ALTER TABLE agenda_exceptions ADD COLUMN capacity INTEGER;

CREATE TABLE crm_bookings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER NOT NULL REFERENCES agenda_series(id),
    occurrence_date TEXT NOT NULL,
    member_id INTEGER NOT NULL REFERENCES members(id),
    status TEXT NOT NULL CHECK (status IN ('booked','waiting','cancelled','no_show')),
    forced TEXT,
    promoted_at TEXT,
    notified_at TEXT,
    created_at TEXT NOT NULL,
    cancelled_at TEXT
);
CREATE INDEX crm_bookings_lesson ON crm_bookings (series_id, occurrence_date);
CREATE INDEX crm_bookings_member ON crm_bookings (member_id);
CREATE UNIQUE INDEX crm_bookings_once ON crm_bookings (series_id, occurrence_date, member_id)
    WHERE status <> 'cancelled';
)sql";

// 3 -> 4: subscriptions rebuilt with plan_id nullable (ids kept).
constexpr std::string_view STEP_4 = R"sql(
CREATE TABLE subscriptions_v4 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    member_id INTEGER NOT NULL REFERENCES members(id),
    plan_id INTEGER REFERENCES plans(id),
    plan_name TEXT NOT NULL,
    price_cents INTEGER NOT NULL,
    duration_n INTEGER NOT NULL,
    duration_unit TEXT NOT NULL,
    start_date TEXT NOT NULL,
    end_date TEXT NOT NULL,
    renewal_of INTEGER REFERENCES subscriptions(id),
    enrollment_fee_cents INTEGER NOT NULL DEFAULT 0,
    cancelled_on TEXT,
    cancel_reason TEXT,
    refund_cents INTEGER,
    created_at TEXT NOT NULL
);
INSERT INTO subscriptions_v4 (id, member_id, plan_id, plan_name, price_cents, duration_n,
    duration_unit, start_date, end_date, renewal_of, enrollment_fee_cents, cancelled_on,
    cancel_reason, refund_cents, created_at)
SELECT id, member_id, plan_id, plan_name, price_cents, duration_n,
    duration_unit, start_date, end_date, renewal_of, enrollment_fee_cents, cancelled_on,
    cancel_reason, refund_cents, created_at
FROM subscriptions;
DROP TABLE subscriptions;
ALTER TABLE subscriptions_v4 RENAME TO subscriptions;
CREATE INDEX subscriptions_member ON subscriptions (member_id, start_date);
CREATE INDEX subscriptions_renewal ON subscriptions (renewal_of);
)sql";

// 4 -> 5: devices and visits, check-in code and PIN, attendance, entry-limited plans, check-in
// settings.
constexpr std::string_view STEP_5 = R"sql(
CREATE TABLE crm_devices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    paired_at TEXT NOT NULL,
    last_seen_at TEXT,
    revoked_at TEXT,
    clock_skew_seconds INTEGER,
    rejected_count INTEGER NOT NULL DEFAULT 0,
    sign_secret TEXT,
    seq INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE crm_visits (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    member_id INTEGER NOT NULL REFERENCES members(id),
    at TEXT NOT NULL,
    direction TEXT NOT NULL CHECK (direction IN ('in','out')),
    source TEXT NOT NULL CHECK (source IN ('reception','pin','qr')),
    device_id INTEGER REFERENCES crm_devices(id),
    warnings TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL,
    client_id TEXT,
    device_at TEXT
);
CREATE INDEX crm_visits_member ON crm_visits (member_id, at);
CREATE INDEX crm_visits_at ON crm_visits (at);
CREATE UNIQUE INDEX crm_visits_client ON crm_visits (client_id) WHERE client_id IS NOT NULL;

ALTER TABLE members ADD COLUMN checkin_code TEXT;
ALTER TABLE members ADD COLUMN checkin_pin TEXT;
CREATE UNIQUE INDEX members_checkin_code ON members (checkin_code) WHERE checkin_code IS NOT NULL;
CREATE UNIQUE INDEX members_checkin_pin ON members (checkin_pin) WHERE checkin_pin IS NOT NULL;

ALTER TABLE crm_bookings ADD COLUMN attended_at TEXT;
ALTER TABLE subscriptions ADD COLUMN entries_total INTEGER;

INSERT OR IGNORE INTO crm_settings (key, value) VALUES ('checkin_pin_enabled', '1');
INSERT OR IGNORE INTO crm_settings (key, value) VALUES ('checkin_tablet_enabled', '0');
INSERT OR IGNORE INTO crm_settings (key, value) VALUES ('checkin_attendance_enabled', '0');
INSERT OR IGNORE INTO crm_settings (key, value) VALUES ('checkin_attendance_since', '');
INSERT OR IGNORE INTO crm_settings (key, value) VALUES ('checkin_port', '8787');
)sql";

// 5 -> 6: workstations as devices, and the stored replies of their forwarded calls.
constexpr std::string_view STEP_6 = R"sql(
ALTER TABLE crm_devices ADD COLUMN kind TEXT NOT NULL DEFAULT 'tablet';
ALTER TABLE crm_devices ADD COLUMN mch TEXT;
ALTER TABLE crm_devices ADD COLUMN app_version TEXT;
CREATE UNIQUE INDEX crm_devices_mch ON crm_devices (mch)
    WHERE mch IS NOT NULL AND revoked_at IS NULL;

CREATE TABLE crm_station_requests (
    device_id INTEGER NOT NULL REFERENCES crm_devices(id),
    request_id TEXT NOT NULL,
    response TEXT NOT NULL,
    at INTEGER NOT NULL,
    PRIMARY KEY (device_id, request_id)
);
)sql";

// 6 -> 7: the texts a person types (names, titles, reasons, addresses, notes) stand after every
// other column of their table, and before them a copy of the first characters of each one a list
// shows, which SQLite keeps on every write (a stored generated column: the forms' writes, an
// import, a restore's copy, this step's own). SQLite reads a stored text whole to reach what
// follows it in the row, and to cut it: a list that reads the copies and the columns before them
// never touches a long text, so its time follows its rows and not what a restore brought back.
// One-line texts keep their first 200 characters (TEXT_MAX), the notes a list carries 10,000
// (NOTES_MAX). Every table is copied with its ids, its indexes made again; the index of the names
// holds their copies, so that no write or restore compares names of megabytes.
constexpr std::string_view STEP_7 = R"sql(
CREATE TABLE members_v7 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    birth_date TEXT,
    sex TEXT CHECK (sex IN ('M','F','X')),
    created_at TEXT NOT NULL,
    archived_at TEXT,
    checkin_code TEXT,
    checkin_pin TEXT,
    list_first_name TEXT GENERATED ALWAYS AS (substr(first_name, 1, 200)) STORED,
    list_last_name TEXT GENERATED ALWAYS AS (substr(last_name, 1, 200)) STORED,
    list_tax_code TEXT GENERATED ALWAYS AS (substr(tax_code, 1, 200)) STORED,
    list_email TEXT GENERATED ALWAYS AS (substr(email, 1, 200)) STORED,
    list_phone TEXT GENERATED ALWAYS AS (substr(phone, 1, 200)) STORED,
    list_street TEXT GENERATED ALWAYS AS (substr(street, 1, 200)) STORED,
    list_postal_code TEXT GENERATED ALWAYS AS (substr(postal_code, 1, 200)) STORED,
    list_city TEXT GENERATED ALWAYS AS (substr(city, 1, 200)) STORED,
    list_province TEXT GENERATED ALWAYS AS (substr(province, 1, 200)) STORED,
    list_athlete_key TEXT GENERATED ALWAYS AS (substr(athlete_key, 1, 200)) STORED,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    tax_code TEXT UNIQUE,
    email TEXT,
    phone TEXT,
    street TEXT,
    postal_code TEXT,
    city TEXT,
    province TEXT,
    athlete_key TEXT,
    notes TEXT NOT NULL DEFAULT ''
);
INSERT INTO members_v7 (id, first_name, last_name, birth_date, tax_code, sex, email, phone,
    street, postal_code, city, province, notes, athlete_key, created_at, archived_at,
    checkin_code, checkin_pin)
SELECT id, first_name, last_name, birth_date, tax_code, sex, email, phone,
    street, postal_code, city, province, notes, athlete_key, created_at, archived_at,
    checkin_code, checkin_pin
FROM members;
DROP TABLE members;
ALTER TABLE members_v7 RENAME TO members;
CREATE INDEX members_last_name ON members (list_last_name, list_first_name);
CREATE INDEX members_athlete ON members (athlete_key);
CREATE UNIQUE INDEX members_checkin_code ON members (checkin_code) WHERE checkin_code IS NOT NULL;
CREATE UNIQUE INDEX members_checkin_pin ON members (checkin_pin) WHERE checkin_pin IS NOT NULL;

CREATE TABLE plans_v7 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    price_cents INTEGER NOT NULL CHECK (price_cents >= 0),
    duration_n INTEGER NOT NULL CHECK (duration_n > 0),
    duration_unit TEXT NOT NULL CHECK (duration_unit IN ('day','month')),
    active INTEGER NOT NULL DEFAULT 1,
    list_name TEXT GENERATED ALWAYS AS (substr(name, 1, 200)) STORED,
    rules TEXT NOT NULL DEFAULT '{}',
    name TEXT NOT NULL
);
INSERT INTO plans_v7 (id, name, price_cents, duration_n, duration_unit, rules, active)
SELECT id, name, price_cents, duration_n, duration_unit, rules, active FROM plans;
DROP TABLE plans;
ALTER TABLE plans_v7 RENAME TO plans;

CREATE TABLE subscriptions_v7 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    member_id INTEGER NOT NULL REFERENCES members(id),
    plan_id INTEGER REFERENCES plans(id),
    price_cents INTEGER NOT NULL,
    duration_n INTEGER NOT NULL,
    duration_unit TEXT NOT NULL,
    start_date TEXT NOT NULL,
    end_date TEXT NOT NULL,
    renewal_of INTEGER REFERENCES subscriptions(id),
    enrollment_fee_cents INTEGER NOT NULL DEFAULT 0,
    cancelled_on TEXT,
    refund_cents INTEGER,
    created_at TEXT NOT NULL,
    entries_total INTEGER,
    list_plan_name TEXT GENERATED ALWAYS AS (substr(plan_name, 1, 200)) STORED,
    list_cancel_reason TEXT GENERATED ALWAYS AS (substr(cancel_reason, 1, 200)) STORED,
    plan_name TEXT NOT NULL,
    cancel_reason TEXT
);
INSERT INTO subscriptions_v7 (id, member_id, plan_id, plan_name, price_cents, duration_n,
    duration_unit, start_date, end_date, renewal_of, enrollment_fee_cents, cancelled_on,
    cancel_reason, refund_cents, created_at, entries_total)
SELECT id, member_id, plan_id, plan_name, price_cents, duration_n,
    duration_unit, start_date, end_date, renewal_of, enrollment_fee_cents, cancelled_on,
    cancel_reason, refund_cents, created_at, entries_total
FROM subscriptions;
DROP TABLE subscriptions;
ALTER TABLE subscriptions_v7 RENAME TO subscriptions;
CREATE INDEX subscriptions_member ON subscriptions (member_id, start_date);
CREATE INDEX subscriptions_renewal ON subscriptions (renewal_of);

CREATE TABLE subscription_suspensions_v7 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    subscription_id INTEGER NOT NULL REFERENCES subscriptions(id),
    from_date TEXT NOT NULL,
    to_date TEXT,
    list_reason TEXT GENERATED ALWAYS AS (substr(reason, 1, 200)) STORED,
    reason TEXT NOT NULL DEFAULT ''
);
INSERT INTO subscription_suspensions_v7 (id, subscription_id, from_date, to_date, reason)
SELECT id, subscription_id, from_date, to_date, reason FROM subscription_suspensions;
DROP TABLE subscription_suspensions;
ALTER TABLE subscription_suspensions_v7 RENAME TO subscription_suspensions;
CREATE INDEX subscription_suspensions_sub ON subscription_suspensions (subscription_id);

CREATE TABLE crm_rooms_v7 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    capacity INTEGER,
    archived_at TEXT,
    created_at TEXT NOT NULL,
    list_name TEXT GENERATED ALWAYS AS (substr(name, 1, 200)) STORED,
    list_color TEXT GENERATED ALWAYS AS (substr(color, 1, 200)) STORED,
    name TEXT NOT NULL,
    color TEXT
);
INSERT INTO crm_rooms_v7 (id, name, capacity, color, archived_at, created_at)
SELECT id, name, capacity, color, archived_at, created_at FROM crm_rooms;
DROP TABLE crm_rooms;
ALTER TABLE crm_rooms_v7 RENAME TO crm_rooms;

CREATE TABLE crm_instructors_v7 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    archived_at TEXT,
    created_at TEXT NOT NULL,
    list_name TEXT GENERATED ALWAYS AS (substr(name, 1, 200)) STORED,
    list_phone TEXT GENERATED ALWAYS AS (substr(phone, 1, 200)) STORED,
    list_color TEXT GENERATED ALWAYS AS (substr(color, 1, 200)) STORED,
    name TEXT NOT NULL,
    phone TEXT NOT NULL DEFAULT '',
    color TEXT
);
INSERT INTO crm_instructors_v7 (id, name, phone, color, archived_at, created_at)
SELECT id, name, phone, color, archived_at, created_at FROM crm_instructors;
DROP TABLE crm_instructors;
ALTER TABLE crm_instructors_v7 RENAME TO crm_instructors;

CREATE TABLE crm_courses_v7 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    default_capacity INTEGER NOT NULL,
    default_duration_min INTEGER NOT NULL,
    default_room_id INTEGER REFERENCES crm_rooms(id),
    default_instructor_id INTEGER REFERENCES crm_instructors(id),
    archived_at TEXT,
    created_at TEXT NOT NULL,
    list_name TEXT GENERATED ALWAYS AS (substr(name, 1, 200)) STORED,
    list_color TEXT GENERATED ALWAYS AS (substr(color, 1, 200)) STORED,
    list_description TEXT GENERATED ALWAYS AS (substr(description, 1, 10000)) STORED,
    name TEXT NOT NULL,
    color TEXT,
    description TEXT NOT NULL DEFAULT ''
);
INSERT INTO crm_courses_v7 (id, name, description, color, default_capacity, default_duration_min,
    default_room_id, default_instructor_id, archived_at, created_at)
SELECT id, name, description, color, default_capacity, default_duration_min,
    default_room_id, default_instructor_id, archived_at, created_at
FROM crm_courses;
DROP TABLE crm_courses;
ALTER TABLE crm_courses_v7 RENAME TO crm_courses;

CREATE TABLE agenda_series_v7 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL CHECK (kind IN ('generic','appointment','gym_event','task','lesson')),
    member_id INTEGER REFERENCES members(id),
    start_date TEXT NOT NULL,
    all_day INTEGER NOT NULL,
    start_time TEXT,
    duration_min INTEGER,
    days INTEGER,
    freq TEXT NOT NULL CHECK (freq IN ('none','daily','weekly','monthly','yearly')),
    interval INTEGER NOT NULL DEFAULT 1,
    by_weekday TEXT,
    until_date TEXT,
    count INTEGER,
    created_at TEXT NOT NULL,
    course_id INTEGER REFERENCES crm_courses(id),
    room_id INTEGER REFERENCES crm_rooms(id),
    instructor_id INTEGER REFERENCES crm_instructors(id),
    capacity INTEGER,
    list_category TEXT GENERATED ALWAYS AS (substr(category, 1, 200)) STORED,
    list_title TEXT GENERATED ALWAYS AS (substr(title, 1, 200)) STORED,
    list_color TEXT GENERATED ALWAYS AS (substr(color, 1, 200)) STORED,
    category TEXT,
    title TEXT NOT NULL,
    color TEXT,
    notes TEXT NOT NULL DEFAULT ''
);
INSERT INTO agenda_series_v7 (id, kind, category, title, notes, color, member_id, start_date,
    all_day, start_time, duration_min, days, freq, interval, by_weekday, until_date, count,
    created_at, course_id, room_id, instructor_id, capacity)
SELECT id, kind, category, title, notes, color, member_id, start_date,
    all_day, start_time, duration_min, days, freq, interval, by_weekday, until_date, count,
    created_at, course_id, room_id, instructor_id, capacity
FROM agenda_series;
DROP TABLE agenda_series;
ALTER TABLE agenda_series_v7 RENAME TO agenda_series;
CREATE INDEX agenda_series_start ON agenda_series (start_date);
CREATE INDEX agenda_series_member ON agenda_series (member_id);
CREATE INDEX agenda_series_course ON agenda_series (course_id);

CREATE TABLE agenda_exceptions_v7 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    series_id INTEGER NOT NULL REFERENCES agenda_series(id),
    original_date TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('skip','move','keep')),
    date TEXT,
    start_time TEXT,
    duration_min INTEGER,
    done_at TEXT,
    room_id INTEGER REFERENCES crm_rooms(id),
    instructor_id INTEGER REFERENCES crm_instructors(id),
    capacity INTEGER,
    list_title TEXT GENERATED ALWAYS AS (substr(title, 1, 200)) STORED,
    list_notes TEXT GENERATED ALWAYS AS (substr(notes, 1, 10000)) STORED,
    title TEXT,
    notes TEXT,
    UNIQUE (series_id, original_date)
);
INSERT INTO agenda_exceptions_v7 (id, series_id, original_date, action, date, start_time,
    duration_min, title, notes, done_at, room_id, instructor_id, capacity)
SELECT id, series_id, original_date, action, date, start_time,
    duration_min, title, notes, done_at, room_id, instructor_id, capacity
FROM agenda_exceptions;
DROP TABLE agenda_exceptions;
ALTER TABLE agenda_exceptions_v7 RENAME TO agenda_exceptions;

CREATE TABLE crm_devices_v7 (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    token_hash TEXT NOT NULL UNIQUE,
    paired_at TEXT NOT NULL,
    last_seen_at TEXT,
    revoked_at TEXT,
    clock_skew_seconds INTEGER,
    rejected_count INTEGER NOT NULL DEFAULT 0,
    sign_secret TEXT,
    seq INTEGER NOT NULL DEFAULT 0,
    kind TEXT NOT NULL DEFAULT 'tablet',
    mch TEXT,
    app_version TEXT,
    list_name TEXT GENERATED ALWAYS AS (substr(name, 1, 200)) STORED,
    name TEXT NOT NULL
);
INSERT INTO crm_devices_v7 (id, name, token_hash, paired_at, last_seen_at, revoked_at,
    clock_skew_seconds, rejected_count, sign_secret, seq, kind, mch, app_version)
SELECT id, name, token_hash, paired_at, last_seen_at, revoked_at,
    clock_skew_seconds, rejected_count, sign_secret, seq, kind, mch, app_version
FROM crm_devices;
DROP TABLE crm_devices;
ALTER TABLE crm_devices_v7 RENAME TO crm_devices;
CREATE UNIQUE INDEX crm_devices_mch ON crm_devices (mch)
    WHERE mch IS NOT NULL AND revoked_at IS NULL;
)sql";

// The tables step 7 rebuilds.
constexpr std::string_view STEP_7_TABLES[] = {
    "members",         "plans",       "subscriptions", "subscription_suspensions", "crm_rooms",
    "crm_instructors", "crm_courses", "agenda_series", "agenda_exceptions",        "crm_devices"};
// Step 3 has to copy agenda_series because the CHECK on kind gains 'lesson', and adding a column
// does not change a CHECK that already stands. The same step touches agenda_exceptions too, but
// that table only gains nullable columns through ALTER TABLE ADD COLUMN and keeps its rows where
// they are, so it does not belong in this list.
constexpr std::string_view STEP_3_TABLES[] = {"agenda_series"};
// Step 4 copies subscriptions to lift the NOT NULL from plan_id, which lets a membership stand
// without a plan; plan_name, price and duration are columns of the membership itself and stay
// filled in. The suspensions are not copied: they refer to subscriptions by table name and id, and
// both are the same after the step.
constexpr std::string_view STEP_4_TABLES[] = {"subscriptions"};

}  // namespace

// Returns the whole batch as one text of many statements, so the caller must run it to its end:
// sqlite3_prepare_v2, for one, compiles just the first statement and hands back the rest. No batch
// contains BEGIN or COMMIT, so a step is all-or-nothing only inside a transaction that the caller
// opens. The CREATE TABLE statements have no IF NOT EXISTS, so a batch run again on a database
// that already has its tables stops with an error; the caller has to know which step comes next.
std::string_view step_batch(int step) {
    switch (step) {
        // The base the other steps build on. A membership row carries its own plan_name,
        // price_cents and duration beside plan_id, so a later change to the plan's row leaves the
        // memberships already sold as they were. Dates are TEXT columns, and the index on
        // (member_id, start_date) returns one member's memberships in start order, which is true
        // date order as long as the dates are written year first with fixed width, such as
        // 2024-03-09 before 2024-10-01.
        case 1:
            return STEP_1;
        // UNIQUE (series_id, original_date) allows one exception for an occurrence: with a 'skip'
        // stored for series 5 on a given date, a 'move' for the same series and date is refused,
        // so a change of mind has to update or replace the row. The exception is keyed by the
        // original date, while the date column beside it is separate and may be null, so moving an
        // occurrence does not change its key.
        case 2:
            return STEP_2;
        // The rebuild's INSERT leaves out course_id, room_id, instructor_id and capacity, so the
        // series that existed before come through with nulls there. In crm_bookings the unique
        // index skips the cancelled rows: a member may book, cancel and book the same lesson
        // again, leaving one 'cancelled' and one 'booked' row, but a second row that is 'booked',
        // 'waiting' or 'no_show' for that series, date and member is refused.
        case 3:
            return STEP_3;
        // The copy names its fifteen columns on both sides, so it matches them by name and not by
        // position; a column forgotten there would be lost with the old table, or stop the batch
        // if it is NOT NULL without a default. renewal_of refers to subscriptions and not to
        // subscriptions_v4, so once the new table has taken the name it points into its own table.
        // DROP TABLE removes the old table's indexes too, which is why both are created again
        // after it.
        case 4:
            return STEP_4;
        // This batch writes to crm_settings, which none of the seven steps creates, so that table
        // has to exist before the step runs. INSERT OR IGNORE passes over a row that would break a
        // uniqueness constraint instead of failing the batch. The check-in code and PIN get their
        // uniqueness from separate indexes because SQLite does not accept UNIQUE on an added
        // column; members without a code or PIN hold null and stay out of those indexes, so there
        // can be many of them.
        case 5:
            return STEP_5;
        // SQLite adds a NOT NULL column only with a non-null default, and that default fills the
        // rows already there: the devices stored before this step all become kind 'tablet'. The
        // unique index on mch covers just the rows not revoked, so a revoked device does not keep
        // its mch from being stored again on a new row, while two unrevoked rows cannot share one.
        // Stored replies are keyed by device and request together, so two devices may use the same
        // request_id without clashing.
        case 6:
            return STEP_6;
        // SQLite cannot add a STORED generated column with ALTER TABLE, hence the full rebuild of
        // each table. The INSERTs leave the list_ columns out, since SQLite refuses a value for a
        // generated column, and it works them out as the rows arrive: a first name of 250
        // characters gives a list_first_name of its first 200 and stays whole in first_name, while
        // a null phone gives a null list_phone. Uniqueness still rests on the full values: two tax
        // codes that differ only after character 200 are both accepted.
        case 7:
            return STEP_7;
        // A number outside 1 to 7, such as 0 or 8, gives an empty view with a null data pointer.
        // None of the seven batches is empty, so the caller can tell an unknown step by empty(),
        // and should do so before running it: SQLite takes an empty text as nothing to do and
        // reports no error. A new step needs its own case above, or it ends up here.
        default:
            return {};
    }
}

std::span<const std::string_view> rebuilt_tables(int step) {
    switch (step) {
        // Exceptions refer to the series by id, so the rebuild copies the ids as they are: an
        // exception with series_id 12 finds the same series 12 afterwards.
        case 3:
            return STEP_3_TABLES;
        // Memberships are referred to by their suspensions and, through renewal_of, by one
        // another, so new ids here would break both links; the copy carries the old ones over.
        case 4:
            return STEP_4_TABLES;
        // The ten names stand in the order in which the batch rebuilds them. medical_certificates,
        // crm_bookings, crm_visits and crm_station_requests are not among them: the step leaves
        // those tables in place, and their member, series and device ids still match because the
        // copies keep theirs.
        case 7:
            return STEP_7_TABLES;
        // An empty span is the normal answer for steps 1, 2, 5 and 6, which create tables or add
        // columns and indexes without replacing a table. Unknown numbers get the same answer, so
        // emptiness here does not show whether a step exists; the text from step_batch does.
        default:
            return {};
    }
}

}  // namespace crm::schema
