// Values of the gym's columns as the program reads them (crm::stored): one judge per kind for the
// screens, the backup's reading and the opening of a database an earlier version filled. What a
// restore takes, the opening takes in the same form, and every screen reads the two alike; what
// has no meaning is refused by the restore by name, kept and named by the opening, and read as
// missing by the screens; what the program writes itself and has no meaning is cleared by both.

#include "crm/stored.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crm/backup.hpp"
#include "crm/backup_file.hpp"
#include "crm/dispatch.hpp"
#include "crm/migrations.hpp"
#include "crm/opening_judge.hpp"
#include "fixtures/crm/builders.hpp"
#include "util/crypto.hpp"
#include "util/json_testo.hpp"

namespace stored_values_test {
namespace {

using namespace crm_fixtures;
using crm::Date;
using Json = nlohmann::json;
namespace stored = crm::stored;
namespace fs = std::filesystem;

Date day(std::string_view t) {
    return *Date::parse(t);
}

TEST(StoredValues, EachReaderReadsWhatItsTextMeans) {
    struct DateCase {
        const char* text;
        std::optional<const char*> date;
    };
    const DateCase dates[] = {
        {"2026-12-18", "2026-12-18"},
        {"2026-12-18T00:00", "2026-12-18"},
        {"2026-12-18 08:00:00", "2026-12-18"},
        {"2026-12-18T08:00:00.250Z", "2026-12-18"},
        {"2026-12-18T08:00:00+01:00", "2026-12-18"},
        {"2026-1-1", "2026-01-01"},
        {"2026-12-1T08:00", "2026-12-01"},
        {"2027-02-30", std::nullopt},
        {"2026-12-18T25:00", std::nullopt},
        {"2026-12-18Tsera", std::nullopt},
        {"2026-12-18T08:00:00:00", std::nullopt},
        {"", std::nullopt},
        {"ieri", std::nullopt},
    };
    for (const auto& c : dates) {
        const auto d = stored::date(c.text);
        EXPECT_EQ(d ? std::optional(d->to_string()) : std::nullopt,
                  c.date ? std::optional<std::string>(*c.date) : std::nullopt)
            << c.text;
    }
    const auto nothing = std::make_optional(std::optional<Date>());
    EXPECT_EQ(stored::optional_date(std::nullopt), nothing);
    EXPECT_EQ(stored::optional_date(""), nothing);
    EXPECT_EQ(stored::optional_date("2026-12-18T00:00"),
              std::optional<std::optional<Date>>(day("2026-12-18")));
    EXPECT_FALSE(stored::optional_date("2027-02-30"));
    EXPECT_EQ(stored::date_text("2026-1-1"), "2026-01-01");
    EXPECT_EQ(stored::date_text("ieri"), std::nullopt);

    struct TimeCase {
        const char* text;
        std::optional<int> minutes;
    };
    const TimeCase times[] = {{"18:30", 18 * 60 + 30},
                              {"18:30:00", 18 * 60 + 30},
                              {"7:00", 7 * 60},
                              {"07:05:59", 7 * 60 + 5},
                              {"00:00", 0},
                              {"24:00", std::nullopt},
                              {"18.30", std::nullopt},
                              {"7:0", std::nullopt},
                              {"18:30:60", std::nullopt},
                              {"", std::nullopt}};
    for (const auto& c : times) EXPECT_EQ(stored::time(c.text), c.minutes) << c.text;
    EXPECT_EQ(stored::optional_time_text(std::string("7:00")), "07:00");
    EXPECT_EQ(stored::optional_time_text(std::string("18:30:00")), "18:30");
    EXPECT_EQ(stored::optional_time_text(std::string("")), std::nullopt);
    EXPECT_EQ(stored::optional_time_text(std::string("18.30")), std::nullopt);

    using Days = std::vector<std::uint32_t>;
    EXPECT_EQ(stored::weekdays("MO,TH"), Days({1, 4}));
    EXPECT_EQ(stored::weekdays("we, mo,,Mo"), Days({1, 3}));
    EXPECT_EQ(stored::weekdays(""), Days());
    EXPECT_FALSE(stored::weekdays("MO,XX"));
    EXPECT_FALSE(stored::weekdays("monday"));
    EXPECT_EQ(stored::weekday_codes(std::string("mo,we")), (std::vector<std::string>{"MO", "WE"}));
    EXPECT_EQ(stored::weekday_codes(std::string("MO,XX")), std::vector<std::string>{});

    const auto at = stored::instant("2026-12-10 08:00:05");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->day, day("2026-12-10"));
    EXPECT_EQ(at->seconds, 8 * 3600 + 5);
    EXPECT_EQ(stored::instant("2026-12-10")->seconds, std::nullopt);
    EXPECT_FALSE(stored::instant("ieri sera"));
    EXPECT_FALSE(stored::instant("2024-01-02T25:00:00"));
    EXPECT_EQ(stored::wall_time_text("2026-12-10 08:00:00"), "2026-12-10T08:00:00");
    EXPECT_EQ(stored::wall_time_text("ieri sera"), std::nullopt);
    EXPECT_EQ(stored::stamp_text(std::string("2026-12-10 09:00:00+01:00")), "2026-12-10T08:00:00Z");
    EXPECT_EQ(stored::stamp_text(std::string(4096, 'x')), "1970-01-01T00:00:00Z");

    EXPECT_EQ(stored::amount(stored::Value(std::int64_t{250})), 250);
    EXPECT_EQ(stored::amount(stored::Value(std::string())), 0);
    EXPECT_FALSE(stored::amount(stored::Value(std::string("abc"))));
    EXPECT_FALSE(stored::amount(stored::Value(std::int64_t{-1})));
    EXPECT_EQ(stored::optional_amount(stored::Value(std::string())),
              std::make_optional(std::optional<std::int64_t>()));
    const auto& interval = stored::of("agenda_series", "interval");
    EXPECT_EQ(stored::number(interval, stored::Value(std::int64_t{3})), 3);
    EXPECT_EQ(stored::number(interval, stored::Value(std::int64_t{0})), std::nullopt);
    EXPECT_EQ(stored::number(interval, stored::Value(std::string("3"))), std::nullopt);
    EXPECT_EQ(stored::codes(stored::of("crm_bookings", "forced"),
                            std::string("certificate,subscription")),
              (std::vector<std::string>{"subscription", "certificate"}));
}

// A gym with a row in every table the readers below look at.
void popola(const Connection& c) {
    fill(c, 4);
    exec(c, R"(
INSERT INTO medical_certificates (member_id, kind, expires_on, created_at)
  VALUES (1, 'agonistico', '2025-01-01', '2024-01-01T08:00:00Z');
UPDATE members SET birth_date = '1990-05-06' WHERE id = 1;
UPDATE subscriptions SET cancelled_on = '2024-01-20', cancel_reason = 'x', refund_cents = 100
  WHERE id = 1;
UPDATE subscriptions SET entries_total = 20 WHERE id = 2;
INSERT INTO subscription_suspensions (subscription_id, from_date, to_date, reason)
  VALUES (2, '2024-03-01', NULL, 'aperta');
UPDATE agenda_series SET start_time = '18:30', duration_min = 60, by_weekday = 'MO,TH',
  until_date = '2024-12-31' WHERE id = 6;
UPDATE agenda_series SET start_time = '09:00', duration_min = 30 WHERE id = 1;
UPDATE agenda_series SET by_weekday = 'SA', until_date = '2024-06-30' WHERE id = 2;
INSERT INTO agenda_exceptions (series_id, original_date, action, date, start_time, duration_min)
  VALUES (6, '2024-03-07', 'move', '2024-03-08', '07:00', 60);
INSERT INTO crm_bookings (id, series_id, occurrence_date, member_id, status, created_at, forced)
  VALUES (3, 6, '2024-03-11', 3, 'booked', '2024-03-01T08:00:00Z', 'certificate');
INSERT INTO crm_visits (member_id, at, direction, source, created_at, warnings)
  VALUES (1, '2024-03-04T18:20:00', 'in', 'reception', '2024-03-04T17:20:00Z', '["certificate"]'),
         (1, '2024-03-04T19:40:00', 'out', 'reception', '2024-03-04T18:40:00Z', '[]');
UPDATE crm_settings SET value = '1' WHERE key = 'checkin_attendance_enabled';
UPDATE crm_settings SET value = '2024-01-01' WHERE key = 'checkin_attendance_since';
)");
}

struct Gym {
    TempDir dir;
    std::optional<store::Store> store;
    Gym() {
        auto s = crm::open_database(dir.path / "bravon.db");
        if (!s) throw std::runtime_error(s.error().message());
        store.emplace(std::move(*s));
    }
    const Connection& c() const { return store->conn(); }
};

// The reads of the gym's screens (the member list and page, the deadlines, the reports, the plans,
// the settings, the agenda, a lesson, a member's bookings, the desk), and the writes that read the
// same rows first (a check-in, a booking), each tried and rolled back.
struct Call {
    const char* cmd;
    const char* args;
};
const Call SCREENS[] = {
    {"crm_member_search", R"({"today":"2024-03-10"})"},
    {"crm_member_search", R"({"today":"2024-03-10","columns":true})"},
    {"crm_member_get", R"({"id":1})"},
    {"crm_member_overview", R"({"id":1,"today":"2024-03-10"})"},
    {"crm_member_overview", R"({"id":2,"today":"2024-03-10"})"},
    {"crm_certificates_expiring", R"({"today":"2024-03-10","days":366})"},
    {"crm_subscriptions_expiring", R"({"today":"2024-03-10","days":366})"},
    {"crm_report_at_risk", R"({"today":"2024-03-10"})"},
    {"crm_report_monthly", R"({"from":"2024-01","to":"2024-04","today":"2024-03-10"})"},
    {"crm_plan_list", R"({})"},
    {"crm_settings_get", R"({})"},
    {"crm_gym_counts", R"({})"},
    {"crm_agenda_range", R"({"from":"2024-03-01","to":"2024-03-31","today":"2024-03-10"})"},
    {"crm_agenda_conflicts", R"({"from":"2024-03-01","to":"2024-03-31","today":"2024-03-10"})"},
    {"crm_member_appointments", R"({"memberId":1,"today":"2024-02-10"})"},
    {"crm_series_get", R"({"id":6})"},
    {"crm_course_list", R"({})"},
    {"crm_lesson_get", R"({"seriesId":6,"occurrenceDate":"2024-03-11","today":"2024-03-10"})"},
    {"crm_member_bookings", R"({"memberId":3,"today":"2024-03-10"})"},
    {"crm_bookings_to_notify", R"({"today":"2024-03-10"})"},
    {"crm_visits_day", R"({"date":"2024-03-04"})"},
    {"crm_member_visits", R"({"memberId":1})"},
    {"crm_member_get", R"({"id":3})"},
    {"crm_visit_register", R"({"memberId":1,"source":"reception","at":"2024-03-10T10:00:00"})"},
    {"crm_booking_create",
     R"({"seriesId":6,"occurrenceDate":"2024-03-18","memberId":1,"force":true,"today":"2024-03-10"})"},
};
constexpr std::size_t LESSON = 17;  // crm_lesson_get in SCREENS

// Each screen's answer (as text), or its error.
std::vector<std::string> screens(const Connection& c) {
    std::vector<std::string> out;
    for (const auto& call : SCREENS) {
        must(c.exec("SAVEPOINT prova"));
        auto r =
            crm::dispatch::dispatch(c, call.cmd, Json::parse(call.args), "2024-03-10T10:00:00Z");
        must(c.exec("ROLLBACK TO prova"));
        must(c.exec("RELEASE prova"));
        out.push_back(fmt::format("{} {}: {}", call.cmd, call.args,
                                  r ? util::json_testo::valore(*r).dump()
                                    : "ERROR " + r.error().code + " " + r.error().message));
    }
    return out;
}

void answer_every_screen(const std::vector<std::string>& answers) {
    for (const auto& line : answers) EXPECT_FALSE(line.contains(": ERROR ")) << line;
}

// The whole backup the program writes of `c`, and what the export said a restore would refuse.
std::string backup_of(const Connection& c, std::vector<crm::CrmError>* rifiutati) {
    std::string file;
    auto r = crm::backup_file::scrivi(
        c, {"1.0.4", "2025-03-01T10:00:00.000Z"}, R"({"exportedAt":"2025-03-01T10:00:00.000Z"})",
        R"({})", {}, [&](std::string_view v) { file.append(v); }, crm::backup_file::LIVELLO, {},
        [&](const crm::CrmError& e) { rifiutati->push_back(e); });
    EXPECT_TRUE(r) << r.error().message;
    return file;
}

// A database file as the previous release left it: gym tables at schema 6, `with` run on them.
// The returned gym is that file opened by this version (migrated, its values judged); `backup`
// gets the backup this version writes of the file as it was, and `refused` what its export said.
struct Earlier {
    TempDir dir;
    fs::path path = dir.path / "bravon.db";
    std::string backup;
    std::vector<crm::CrmError> refused;
    std::optional<store::Store> opened;

    explicit Earlier(const std::function<void(const Connection&)>& with) {
        {
            auto c = open(path);
            build_schema(c, 6);
            popola(c);
            with(c);
            backup = backup_of(c, &refused);
        }
        auto s = crm::open_database(path);
        if (!s) throw std::runtime_error(s.error().message());
        opened.emplace(std::move(*s));
    }
    const Connection& c() const { return opened->conn(); }
};

// The file restored into a fresh gym: the gym, or none with the refusal.
struct Restored {
    Gym gym;
    std::optional<crm::CrmError> refusal;
};
std::unique_ptr<Restored> restore(const std::string& file) {
    auto out = std::make_unique<Restored>();
    const auto r = crm::backup_file::ripristina(out->gym.c(), util::as_bytes(file), {});
    EXPECT_EQ(r.lettura.esito, crm::backup_file::Lettura::Esito::letto) << r.lettura.codice;
    if (!r.importazione) throw std::runtime_error("no import");
    if (!*r.importazione) out->refusal = r.importazione->error();
    return out;
}

Json unread(const Connection& c) {
    auto r =
        crm::dispatch::dispatch(c, "crm_unread_values", Json::object(), "2024-03-10T10:00:00Z");
    EXPECT_TRUE(r) << r.error().message;
    return r ? Json(util::json_testo::valore(*r)) : Json();
}

std::string value_of(const Connection& c, std::string_view table, std::string_view column,
                     std::string_view where) {
    return dump(c, fmt::format("SELECT {} FROM {} WHERE {}", column, table, where)).at(0);
}

// The cases that were found failing, a table for both ways in: each odd value in a file of the
// previous release, once opened by this version and once restored from its backup. A value with a
// meaning is stored alike by both in the program's form and every screen answers, the same
// through either way; one with no meaning a person typed is refused by the restore by name, kept
// and named by the opening, and read as missing by every screen (as the gym holding the missing
// value reads); what the program writes itself and has no meaning is cleared by both.
TEST(StoredValues, TheFoundCasesReadAlikeOpenedOrRestored) {
    const std::string long_text(64 * 1024, 'x');
    struct Value {
        const char* table;
        const char* column;
        const char* where;
        std::string stored;   // SQL
        const char* meaning;  // SQL of what both store, or of what the opening keeps
    };
    struct Case {
        const char* what;
        std::vector<Value> values;
        const char* refused;  // the restore's `motivo`; "": taken
        // What the screens read on the opened file: as the gym holding this (SQL run on it), or,
        // when empty, as the file restored.
        const char* reads_as;
    };
    const Case cases[] = {
        {"a birth date with one digit for month and day",
         {{"members", "birth_date", "id = 3", "'2026-1-1'", "'2026-01-01'"}},
         "",
         ""},
        {"a series' interval of 0",
         {{"agenda_series", "interval", "id = 2", "0", "0"}},
         "limiti",
         "UPDATE agenda_series SET interval = 1 WHERE id = 2"},
        {"instants, reasons and warnings of the program's own holding long texts",
         {{"members", "created_at", "id = 1", "'" + long_text + "'", "'1970-01-01T00:00:00Z'"},
          {"subscriptions", "created_at", "id = 2", "'" + long_text + "'",
           "'1970-01-01T00:00:00Z'"},
          {"crm_bookings", "created_at", "id = 3", "'" + long_text + "'", "'1970-01-01T00:00:00Z'"},
          {"crm_bookings", "forced", "id = 3", "'" + long_text + "'", "NULL"},
          {"crm_visits", "warnings", "id = 1", "'" + long_text + "'", "'[]'"}},
         "",
         ""},
        {"an empty count of entries",
         {{"subscriptions", "entries_total", "id = 2", "''", "NULL"}},
         "",
         ""},
        {"a booking's day with a time",
         {{"crm_bookings", "occurrence_date", "id = 3", "'2024-03-11T00:00'", "'2024-03-11'"}},
         "",
         ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Earlier e([&](const Connection& c) {
            for (const auto& v : k.values)
                exec(c, fmt::format("UPDATE {} SET {} = {} WHERE {}", v.table, v.column, v.stored,
                                    v.where));
        });
        for (const auto& v : k.values)
            EXPECT_EQ(value_of(e.c(), v.table, v.column, v.where),
                      dump(e.c(), fmt::format("SELECT {}", v.meaning)).at(0))
                << v.table << "." << v.column;
        const auto opened = screens(e.c());
        answer_every_screen(opened);

        const auto r = restore(e.backup);
        if (*k.refused) {
            // Refused by name, as the export said; kept by the opening, named once.
            ASSERT_TRUE(r->refusal);
            ASSERT_EQ(e.refused.size(), 1u);
            EXPECT_EQ(*r->refusal, e.refused[0]);
            const auto& v = k.values.at(0);
            EXPECT_EQ(r->refusal->dati["motivo"], k.refused);
            EXPECT_EQ(r->refusal->dati["tabella"], v.table);
            EXPECT_EQ(r->refusal->dati["colonna"], v.column);
            const Json named = unread(e.c());
            EXPECT_EQ(named["n"], 1);
            ASSERT_EQ(named["valori"].size(), 1u);
            Json expected = r->refusal->dati;
            EXPECT_EQ(named["valori"][0], expected);
        } else {
            ASSERT_FALSE(r->refusal) << r->refusal->message;
            EXPECT_TRUE(e.refused.empty());
            for (const auto& v : k.values)
                EXPECT_EQ(value_of(r->gym.c(), v.table, v.column, v.where),
                          value_of(e.c(), v.table, v.column, v.where));
            EXPECT_EQ(unread(e.c())["n"], 0);
        }
        if (*k.reads_as) {
            Gym reference;
            popola(reference.c());
            exec(reference.c(), k.reads_as);
            EXPECT_EQ(opened, screens(reference.c()));
        } else {
            EXPECT_EQ(opened, screens(r->gym.c()));
        }
        if (std::string_view(k.what).starts_with("a booking")) {
            // Found by its lesson once its day is stored as the program writes it.
            EXPECT_TRUE(opened.at(LESSON).contains(R"("booked":1)")) << opened.at(LESSON);
        }
    }
}

// Values earlier versions kept (their restore took any text and any integer), as their database
// holds them, with the program's form the restore and the opening store for each.
struct Kept {
    const char* table;
    const char* column;
    const char* where;     // the row
    const char* stored;    // as an earlier version left it (SQL)
    const char* restored;  // what the restore and the opening store (SQL of the expected value)
};
const Kept KEPT[] = {
    {"agenda_series", "start_time", "id = 6", "'18:30:00'", "'18:30'"},
    {"agenda_series", "start_time", "id = 1", "''", "NULL"},
    {"agenda_exceptions", "start_time", "series_id = 6", "'7:00'", "'07:00'"},
    {"agenda_series", "by_weekday", "id = 2", "''", "NULL"},
    {"agenda_series", "by_weekday", "id = 6", "'mo,th'", "'MO,TH'"},
    {"plans", "active", "id = 1", "2", "1"},
    {"agenda_series", "all_day", "id = 2", "2", "1"},
    {"subscriptions", "duration_unit", "id = 2", "'week'", "'week'"},
    {"medical_certificates", "expires_on", "id = 1", "''", "''"},
    {"members", "birth_date", "id = 1", "''", "NULL"},
    {"subscriptions", "cancelled_on", "id = 3", "''", "NULL"},
    {"subscription_suspensions", "to_date", "id = 2", "''", "NULL"},
    {"agenda_series", "until_date", "id = 6", "''", "NULL"},
    {"agenda_exceptions", "date", "series_id = 6", "''", "NULL"},
    {"subscriptions", "end_date", "id = 3", "'2024-02-29T00:00'", "'2024-02-29'"},
    {"agenda_series", "start_date", "id = 6", "'2024-03-04 00:00:00'", "'2024-03-04'"},
    {"crm_visits", "at", "id = 1", "'2024-03-04 18:20:00'", "'2024-03-04T18:20:00'"},
    {"plans", "price_cents", "id = 1", "''", "0"},
    {"subscriptions", "enrollment_fee_cents", "id = 2", "''", "0"},
    {"subscriptions", "refund_cents", "id = 1", "''", "NULL"},
    {"agenda_series", "duration_min", "id = 1", "''", "NULL"},
    // Found since: a date with one digit, an empty count, a booking's day with a time.
    {"members", "birth_date", "id = 3", "'2026-1-1'", "'2026-01-01'"},
    {"subscriptions", "entries_total", "id = 2", "''", "NULL"},
    {"crm_bookings", "occurrence_date", "id = 3", "'2024-03-11T00:00'", "'2024-03-11'"},
};
// Settings texts are every one a setting's value (their readers give each a meaning): kept.
const Kept SETTINGS[] = {
    {"crm_settings", "value", "key = 'checkin_port'", "' 8787'", "' 8787'"},
    {"crm_settings", "value", "key = 'enrollment_fee_cents'", "'+100'", "'+100'"},
    {"crm_settings", "value", "key = 'checkin_pin_enabled'", "'true'", "'true'"},
    {"crm_settings", "value", "key = 'checkin_attendance_since'", "'2026-1-1'", "'2026-1-1'"},
};

// A database of the previous release holding every value above at once: opened by this version,
// every screen answers and reads as the same file restored, every value stored alike, nothing
// named; its backup is written with nothing flagged.
TEST(StoredValues, AnEarlierReleasesDatabaseOpenedReadsAsItsBackupRestored) {
    Earlier e([](const Connection& c) {
        for (const auto list : {std::span<const Kept>(KEPT), std::span<const Kept>(SETTINGS)})
            for (const auto& k : list)
                exec(c, fmt::format("UPDATE {} SET {} = {} WHERE {}", k.table, k.column, k.stored,
                                    k.where));
    });
    for (const auto& r : e.refused) ADD_FAILURE() << r.message;
    const auto opened = screens(e.c());
    answer_every_screen(opened);
    EXPECT_TRUE(opened.at(LESSON).contains(R"("booked":1)")) << opened.at(LESSON);
    EXPECT_EQ(unread(e.c())["n"], 0);

    const auto r = restore(e.backup);
    ASSERT_FALSE(r->refusal) << r->refusal->message;
    for (const auto list : {std::span<const Kept>(KEPT), std::span<const Kept>(SETTINGS)}) {
        for (const auto& k : list) {
            SCOPED_TRACE(fmt::format("{}.{} = {}", k.table, k.column, k.stored));
            const auto expected = dump(e.c(), fmt::format("SELECT {}", k.restored)).at(0);
            EXPECT_EQ(value_of(e.c(), k.table, k.column, k.where), expected);
            EXPECT_EQ(value_of(r->gym.c(), k.table, k.column, k.where), expected);
        }
    }
    EXPECT_EQ(screens(r->gym.c()), opened);
    // Once judged, the opening reads one settings row; its backup restores to the same again.
    std::vector<crm::CrmError> again;
    const auto second = restore(backup_of(e.c(), &again));
    EXPECT_TRUE(again.empty());
    ASSERT_FALSE(second->refusal);
    EXPECT_EQ(screens(second->gym.c()), opened);
}

// A value with no meaning to the program's readers, as only an earlier version's restore could have
// stored it, with what the refusal names.
struct Refused {
    const char* table;
    const char* column;
    int id;
    const char* stored;
    const char* motivo;
    int riga;  // its place in the table's list, by id
    const char* valore;
};
const Refused REFUSED[] = {
    {"subscriptions", "end_date", 3, "'2027-02-30'", "data", 3, "2027-02-30"},
    {"members", "birth_date", 2, "'1990-13-45'", "data", 2, "1990-13-45"},
    {"crm_bookings", "occurrence_date", 3, "'2024-03-11Tmattina'", "data", 3, "2024-03-11Tmattina"},
    {"crm_visits", "at", 2, "'ieri sera'", "istante", 2, "ieri sera"},
    {"agenda_series", "by_weekday", 6, "'MO,XX'", "giorni", 4, "MO,XX"},
    {"agenda_exceptions", "start_time", 3, "'18.30'", "ora", 3, "18.30"},
    {"plans", "price_cents", 2, "'abc'", "intero", 2, "abc"},
    {"agenda_series", "duration_min", 6, "'1 ora'", "intero", 4, "1 ora"},
    {"agenda_series", "capacity", 6, "0", "limiti", 4, "0"},
};

// Each refused: the export writes the file and names the value; the reading refuses the file with
// the same error, its fields naming table, column, row and value and why; nothing changes. The
// opening of the same file keeps the value and names it the same way, and every screen answers.
TEST(StoredValues, WhatHasNoMeaningIsRefusedByNameAndTheExportSaysSo) {
    for (const auto& k : REFUSED) {
        SCOPED_TRACE(fmt::format("{}.{} = {}", k.table, k.column, k.stored));
        Earlier e([&](const Connection& c) {
            exec(c, fmt::format("UPDATE {} SET {} = {} WHERE id = {}", k.table, k.column, k.stored,
                                k.id));
        });
        ASSERT_EQ(e.refused.size(), 1u);
        Json dati{{"motivo", k.motivo}, {"tabella", k.table}, {"colonna", k.column},
                  {"riga", k.riga},     {"id", k.id},         {"valore", k.valore}};
        if (std::string_view(k.motivo) == "limiti")
            dati.update(Json{{"minimo", 1}, {"massimo", 999}});
        EXPECT_EQ(e.refused[0].dati, dati);
        EXPECT_EQ(e.refused[0].code, "crm/invalid-input");
        EXPECT_EQ(e.refused[0].message, fmt::format("valore non ammesso in {}.{} (riga {}): {}",
                                                    k.table, k.column, k.riga, k.valore));

        Gym b;
        popola(b.c());
        const auto before = screens(b.c());
        const auto r = crm::backup_file::ripristina(b.c(), util::as_bytes(e.backup), {});
        ASSERT_TRUE(r.importazione);
        ASSERT_FALSE(*r.importazione);
        EXPECT_EQ(r.importazione->error(), e.refused[0]);
        EXPECT_EQ(screens(b.c()), before);

        // A person's value is kept by the opening (a pass's time, the program's, is cleared).
        answer_every_screen(screens(e.c()));
        const Json named = unread(e.c());
        if (std::string_view(k.table) == "crm_visits") {
            EXPECT_EQ(named["n"], 0);
            EXPECT_EQ(value_of(e.c(), k.table, k.column, fmt::format("id = {}", k.id)),
                      "1970-01-01T00:00:00");
        } else {
            EXPECT_EQ(named, (Json{{"n", 1}, {"valori", Json::array({dati})}}));
            EXPECT_EQ(value_of(e.c(), k.table, k.column, fmt::format("id = {}", k.id)),
                      dump(e.c(), fmt::format("SELECT {}", k.stored)).at(0));
        }
    }
}

// What the opening named goes once the person corrects it; the judgement runs once per database.
TEST(StoredValues, TheOpeningJudgesOnceAndANamedValueGoesWhenCorrected) {
    Earlier e([](const Connection& c) {
        exec(c, "UPDATE agenda_series SET interval = 0 WHERE id = 2");
        exec(c, "UPDATE members SET birth_date = 'ieri' WHERE id = 2");
    });
    EXPECT_EQ(unread(e.c())["n"], 2);
    // A second opening reads the mark and judges nothing again.
    auto again = stored::judge_at_opening(e.c());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->ran);
    exec(e.c(), "UPDATE agenda_series SET interval = 2 WHERE id = 2");
    const Json named = unread(e.c());
    EXPECT_EQ(named["n"], 1);
    EXPECT_EQ(named["valori"][0]["colonna"], "birth_date");
    // A restore leaves nothing named.
    std::vector<crm::CrmError> refused;
    exec(e.c(), "UPDATE members SET birth_date = NULL WHERE id = 2");
    const std::string file = backup_of(e.c(), &refused);
    EXPECT_TRUE(refused.empty());
    exec(e.c(), "UPDATE members SET birth_date = 'ieri' WHERE id = 2");
    const auto r = crm::backup_file::ripristina(e.c(), util::as_bytes(file), {});
    ASSERT_TRUE(r.importazione && *r.importazione);
    EXPECT_EQ(unread(e.c())["n"], 0);
    EXPECT_EQ(text_of(e.c(), "SELECT value FROM crm_settings WHERE key = 'stored_judged'"),
              std::to_string(stored::JUDGE_VERSION));
}

// Every field of `restore` (the restore's refusal) is in `named` (the export's or the opening's
// naming of it, which may say more: the id, the column and the value of a row a unique index
// refuses).
bool names(const Json& named, const Json& restore) {
    for (const auto& [k, v] : restore.items())
        if (!named.contains(k) || named[k] != v) return false;
    return true;
}

Json listed(const std::vector<crm::CrmError>& refused) {
    Json out = Json::array();
    for (const auto& e : refused) out.push_back(e.dati);
    return out;
}

// Each reason the restore has for refusing a file the program's export wrote, from a database an
// earlier version left: the export's list names the value the restore refuses (the same fields),
// the opening of that database names the same as the export of it once opened, and every screen
// answers. Corrected where the program shows it, the opening's list is empty and the backup is
// taken.
TEST(StoredValues, TheExportNamesEveryValueItsRestoreRefusesAsTheOpeningDoes) {
    struct Case {
        const char* what;
        std::string sql;      // run on the earlier version's file
        const char* motivo;   // the restore's refusal
        std::string correct;  // SQL that corrects it on the opened file
    };
    const Case cases[] = {
        {"a date", "UPDATE members SET birth_date = '1980-02-30' WHERE id = 2", "data",
         "UPDATE members SET birth_date = '1980-02-28' WHERE id = 2"},
        {"a time", "UPDATE agenda_series SET start_time = '25:00' WHERE id = 6", "ora",
         "UPDATE agenda_series SET start_time = '07:00' WHERE id = 6"},
        {"weekdays", "UPDATE agenda_series SET by_weekday = 'LU' WHERE id = 6", "giorni",
         "UPDATE agenda_series SET by_weekday = 'MO' WHERE id = 6"},
        {"an instant of a pass", "UPDATE crm_visits SET at = 'ieri' WHERE id = 1", "istante", ""},
        {"a whole number", "UPDATE plans SET price_cents = 'gratis' WHERE id = 1", "intero",
         "UPDATE plans SET price_cents = 0 WHERE id = 1"},
        {"a range", "UPDATE crm_rooms SET capacity = 5000 WHERE id = 1", "limiti",
         "UPDATE crm_rooms SET capacity = 50 WHERE id = 1"},
        {"a choice",
         "PRAGMA ignore_check_constraints = ON; UPDATE members SET sex = 'Q' WHERE id = 1",
         "scelta", "UPDATE members SET sex = NULL WHERE id = 1"},
        {"a real where a whole number belongs", "UPDATE plans SET price_cents = 12.5 WHERE id = 1",
         "tipo", "UPDATE plans SET price_cents = 1250 WHERE id = 1"},
        {"a text longer than the restore takes",
         fmt::format("UPDATE members SET notes = printf('%.*c', {}, 'x') WHERE id = 3",
                     crm::backup::MAX_TESTO_CAMPO + 1),
         "testo-lungo", "UPDATE members SET notes = 'corte' WHERE id = 3"},
        {"too many settings",
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
         "INSERT INTO crm_settings (key, value) SELECT 'altra_' || i, '' FROM n",
         "impostazioni", "DELETE FROM crm_settings WHERE key LIKE 'altra_%'"},
        {"a reference to no row",
         "PRAGMA foreign_keys = OFF; UPDATE medical_certificates SET member_id = 99 WHERE id = 1",
         "riferimento", "UPDATE medical_certificates SET member_id = 2 WHERE id = 1"},
        {"a row a unique index refuses once in the program's form",
         "UPDATE crm_bookings SET occurrence_date = '2024-03-11T00:00' WHERE id = 3; "
         "INSERT INTO crm_bookings (id, series_id, occurrence_date, member_id, status, "
         "created_at) VALUES (4, 6, '2024-03-11', 3, 'booked', '2024-03-02T08:00:00Z')",
         "vincolo", "DELETE FROM crm_bookings WHERE id = 4"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Earlier e([&](const Connection& c) { exec(c, k.sql); });
        // The file as the earlier version left it: its restore refuses, by a value the export
        // named.
        ASSERT_FALSE(e.refused.empty());
        const auto r = restore(e.backup);
        ASSERT_TRUE(r->refusal);
        EXPECT_EQ(r->refusal->dati["motivo"], k.motivo) << r->refusal->message;
        const Json exported = listed(e.refused);
        EXPECT_TRUE(std::ranges::any_of(exported,
                                        [&](const Json& f) { return names(f, r->refusal->dati); }))
            << r->refusal->dati.dump() << " not in " << exported.dump();

        // Opened: every screen answers; the opening names what the export of it names.
        answer_every_screen(screens(e.c()));
        std::vector<crm::CrmError> again;
        const std::string file = backup_of(e.c(), &again);
        const Json named = unread(e.c());
        EXPECT_EQ(named["valori"], listed(again));
        EXPECT_EQ(named["n"], again.size());
        if (again.empty()) {
            // A program's value, cleared by the opening: its backup is taken.
            EXPECT_FALSE(restore(file)->refusal);
            continue;
        }
        const auto r2 = restore(file);
        ASSERT_TRUE(r2->refusal);
        EXPECT_TRUE(names(named["valori"][0], r2->refusal->dati))
            << named.dump() << " " << r2->refusal->dati.dump();

        // Corrected where the program shows it: nothing named, the backup taken.
        exec(e.c(), k.correct);
        EXPECT_EQ(unread(e.c())["n"], 0) << unread(e.c()).dump();
        std::vector<crm::CrmError> none;
        const std::string corrected = backup_of(e.c(), &none);
        EXPECT_TRUE(none.empty()) << listed(none).dump();
        const auto r3 = restore(corrected);
        EXPECT_FALSE(r3->refusal) << r3->refusal->message;
    }
}

// A member booked twice for one lesson, once with the day stored with a time, as an earlier
// version's restore could leave it: a restore inserts the rows by id and refuses the later one, so
// the opening keeps the earlier value as it is (read by its meaning) and names the later row, as
// the export names it and its restore refuses it, whichever of the two holds the time.
TEST(StoredValues, ARowAUniqueIndexRefusesIsNamedAsTheRestoreRefusesIt) {
    for (const bool time_first : {true, false}) {
        SCOPED_TRACE(time_first ? "the earlier row with a time" : "the later row with a time");
        Earlier e([&](const Connection& c) {
            exec(c, fmt::format("UPDATE crm_bookings SET occurrence_date = '{}' WHERE id = 3",
                                time_first ? "2024-03-11T00:00" : "2024-03-11"));
            exec(c, fmt::format("INSERT INTO crm_bookings (id, series_id, occurrence_date, "
                                "member_id, status, created_at) VALUES (4, 6, '{}', 3, 'booked', "
                                "'2024-03-02T08:00:00Z')",
                                time_first ? "2024-03-11" : "2024-03-11T00:00"));
        });
        EXPECT_EQ(
            value_of(e.c(), "crm_bookings", "occurrence_date", time_first ? "id = 3" : "id = 4"),
            "2024-03-11T00:00");
        answer_every_screen(screens(e.c()));
        const Json named = unread(e.c());
        ASSERT_EQ(named["n"], 1) << named.dump();
        const Json& f = named["valori"][0];
        EXPECT_EQ(f, (Json{{"motivo", "vincolo"},
                           {"vincolo", "unique"},
                           {"tabella", "crm_bookings"},
                           {"colonna", "occurrence_date"},
                           {"riga", 4},
                           {"id", 4},
                           {"valore", time_first ? "2024-03-11" : "2024-03-11T00:00"},
                           {"dettaglio",
                            "crm_bookings.series_id, crm_bookings.occurrence_date, "
                            "crm_bookings.member_id"}}));
        ASSERT_EQ(e.refused.size(), 1u);
        EXPECT_EQ(e.refused[0].dati, f);
        const auto r = restore(e.backup);
        ASSERT_TRUE(r->refusal);
        EXPECT_TRUE(names(f, r->refusal->dati)) << r->refusal->dati.dump();
        EXPECT_EQ(r->refusal->message,
                  "vincolo unique non rispettato in crm_bookings (riga 4): crm_bookings.series_id, "
                  "crm_bookings.occurrence_date, crm_bookings.member_id");
        // Cancelled and deleted, the other booking leaves room: nothing is named any more.
        exec(e.c(), "DELETE FROM crm_bookings WHERE id = 4");
        EXPECT_EQ(unread(e.c())["n"], 0);
    }
}

// A value of a type SQLite stores but its column's kind never holds, as another program can write
// it: a BLOB in a column of every kind the program judges, a real where a whole number belongs.
// The opening never fails on it: a person's value is kept and named as the restore of its backup
// refuses it (a BLOB as its SQL literal), a program's is cleared, a BLOB in a column of free text
// becomes the text of its bytes; every screen answers.
TEST(StoredValues, AValueOfATypeItsColumnNeverHoldsIsJudgedLikeAnyOther) {
    struct Case {
        const char* table;
        const char* column;
        int id;
        const char* stored;   // SQL
        const char* motivo;   // a person's value: named so; "": a program's, cleared
        const char* becomes;  // SQL of what the opening leaves
    };
    const Case cases[] = {
        {"members", "birth_date", 1, "X'3230'", "data", "X'3230'"},
        {"members", "sex", 1, "X'4D'", "scelta", "X'4D'"},
        {"plans", "active", 1, "X'31'", "intero", "X'31'"},
        {"plans", "price_cents", 1, "X'3230'", "intero", "X'3230'"},
        {"plans", "price_cents", 2, "12.5", "tipo", "12.5"},
        {"agenda_series", "capacity", 6, "X'3230'", "intero", "X'3230'"},
        {"agenda_series", "start_time", 6, "X'3138'", "ora", "X'3138'"},
        {"agenda_series", "by_weekday", 6, "X'4D4F'", "giorni", "X'4D4F'"},
        {"subscriptions", "plan_id", 1, "X'31'", "intero", "X'31'"},
        {"members", "created_at", 2, "X'3230'", "", "'1970-01-01T00:00:00Z'"},
        {"crm_visits", "at", 1, "X'3230'", "", "'1970-01-01T00:00:00'"},
        {"crm_visits", "warnings", 1, "X'5B5D'", "", "'[]'"},
        {"crm_bookings", "forced", 3, "X'3230'", "", "NULL"},
        {"plans", "rules", 1, "X'7B7D'", "", "'{}'"},
        {"members", "notes", 3, "X'6369616F'", "", "'ciao'"},
        {"members", "tax_code", 3, "X'5253534D5241'", "", "'RSSMRA'"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(fmt::format("{}.{} = {}", k.table, k.column, k.stored));
        Earlier e([&](const Connection& c) {
            // As another program may write it, past the schema's checks.
            exec(c, fmt::format("PRAGMA ignore_check_constraints = ON; UPDATE {} SET {} = {} "
                                "WHERE id = {}",
                                k.table, k.column, k.stored, k.id));
        });
        const std::string where = fmt::format("id = {}", k.id);
        EXPECT_EQ(
            dump(e.c(), fmt::format("SELECT quote({}) FROM {} WHERE {}", k.column, k.table, where)),
            dump(e.c(), fmt::format("SELECT quote({})", k.becomes)));
        answer_every_screen(screens(e.c()));
        const Json named = unread(e.c());
        if (!*k.motivo) {
            EXPECT_EQ(named["n"], 0) << named.dump();
            continue;
        }
        ASSERT_EQ(named["n"], 1) << named.dump();
        const Json& f = named["valori"][0];
        EXPECT_EQ(f["motivo"], k.motivo);
        EXPECT_EQ(f["tabella"], k.table);
        EXPECT_EQ(f["colonna"], k.column);
        EXPECT_EQ(f["id"], k.id);
        // The restore of the backup of either file refuses it by the same name.
        for (const bool opened : {false, true}) {
            std::vector<crm::CrmError> refused;
            const std::string written = opened ? backup_of(e.c(), &refused) : e.backup;
            const auto r = restore(written);
            ASSERT_TRUE(r->refusal);
            EXPECT_TRUE(names(f, r->refusal->dati)) << f.dump() << r->refusal->dati.dump();
            if (opened) {
                EXPECT_EQ(listed(refused), named["valori"]);
            }
        }
    }
}

Json call(const Connection& c, const char* cmd, const Json& args) {
    auto r = crm::dispatch::dispatch(c, cmd, args, "2024-03-10T10:00:00Z");
    EXPECT_TRUE(r) << cmd << ": " << r.error().code << " " << r.error().message;
    return r ? Json(util::json_testo::valore(*r)) : Json();
}

// Values a person typed that an earlier version's restore kept without a meaning: every read a
// form is filled from answers the stored text beside the meaning ("kept"), every write the form
// makes leaves it as stored unless the field is given (`keep`), and the rows whose period or
// expiry cannot be read are where their member's page, list and desk look for them.
TEST(StoredValues, AKeptValueIsAnsweredBesideItsMeaningAndKeptByEveryForm) {
    Earlier e([](const Connection& c) {
        exec(c, R"(PRAGMA ignore_check_constraints = ON;
UPDATE members SET birth_date = '1980-02-30', sex = 'Q' WHERE id = 2;
UPDATE subscriptions SET start_date = '2024-13-02' WHERE id = 2;
UPDATE subscriptions SET end_date = '2025-02-30' WHERE id = 7;
UPDATE medical_certificates SET expires_on = '2027-02-30' WHERE id = 1;
UPDATE plans SET duration_n = 'un mese' WHERE id = 1;
UPDATE crm_courses SET default_capacity = 0 WHERE id = 1;
UPDATE crm_rooms SET capacity = 5000 WHERE id = 1;
UPDATE agenda_series SET start_time = '25:00' WHERE id = 6;)");
    });
    const auto& c = e.c();
    answer_every_screen(screens(c));

    // The member form: read with the stored texts, saved with another field changed.
    Json m = call(c, "crm_member_get", {{"id", 2}});
    EXPECT_TRUE(m["birthDate"].is_null());
    EXPECT_TRUE(m["sex"].is_null());
    EXPECT_EQ(m["kept"], (Json{{"birthDate", "1980-02-30"}, {"sex", "Q"}}));
    call(c, "crm_member_update",
         {{"id", 2},
          {"input",
           {{"firstName", "Bruno"},
            {"lastName", "Bianchi"},
            {"birthDate", "1980-02-30"},
            {"sex", "Q"},
            {"notes", "altre note"}}},
          {"keep", {"birthDate", "sex"}}});
    EXPECT_EQ(value_of(c, "members", "birth_date || '|' || sex || '|' || notes", "id = 2"),
              "1980-02-30|Q|altre note");
    // Edited, the field is judged as any typed value.
    auto refused = crm::dispatch::dispatch(
        c, "crm_member_update",
        {{"id", 2},
         {"input", {{"firstName", "Bruno"}, {"lastName", "Bianchi"}, {"birthDate", "1980-02-30"}}}},
        "2024-03-10T10:00:00Z");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "crm/invalid-date");

    // The member page lists the memberships without a period and the certificate whose expiry
    // cannot be read; the list counts them; the desk says so beside its warning.
    Json o = call(c, "crm_member_overview", {{"id", 2}, {"today", "2024-03-10"}});
    EXPECT_TRUE(o["current"].is_null());
    ASSERT_EQ(o["unreadable"].size(), 2u);
    EXPECT_EQ(o["unreadable"][0]["id"], 2);
    EXPECT_TRUE(o["unreadable"][0]["startDate"].is_null());
    EXPECT_EQ(o["unreadable"][0]["endDate"], "2025-01-01");
    EXPECT_EQ(o["unreadable"][0]["kept"], (Json{{"startDate", "2024-13-02"}}));
    EXPECT_EQ(o["unreadable"][0]["priceCents"], 40000);
    EXPECT_EQ(o["unreadable"][1]["kept"], (Json{{"endDate", "2025-02-30"}}));
    Json list = call(c, "crm_member_search", {{"today", "2024-03-10"}});
    for (const auto& row : list)
        EXPECT_EQ(row.value("unreadable", 0), row["member"]["id"] == 2 ? 2 : 0) << row.dump();
    Json columns = call(c, "crm_member_search", {{"today", "2024-03-10"}, {"columns", true}});
    for (std::size_t i = 0; i < columns["id"].size(); ++i)
        EXPECT_EQ(columns["unreadable"][i], columns["id"][i] == 2 ? 2 : 0);
    Json desk = call(c, "crm_visit_register",
                     {{"memberId", 2}, {"source", "reception"}, {"at", "2024-03-10T10:00:00"}});
    EXPECT_EQ(desk["warnings"], (Json{"subscription", "certificate"}));
    EXPECT_EQ(desk["unreadable"], (Json{"subscription"}));
    Json o1 = call(c, "crm_member_overview", {{"id", 1}, {"today", "2024-03-10"}});
    EXPECT_EQ(o1["certificate"]["expiresOn"], "");
    EXPECT_EQ(o1["certificate"]["kept"], (Json{{"expiresOn", "2027-02-30"}}));
    ASSERT_EQ(o1["unreadableCertificates"].size(), 1u);
    desk = call(c, "crm_visit_register",
                {{"memberId", 1}, {"source", "reception"}, {"at", "2024-03-10T10:05:00"}});
    EXPECT_EQ(desk["unreadable"], (Json{"certificate"}));

    // A booking of a day that cannot be read: on the member's page, to be deleted.
    exec(c, "UPDATE crm_bookings SET occurrence_date = '2024-03-45' WHERE id = 3");
    Json bookings = call(c, "crm_member_bookings", {{"memberId", 3}, {"today", "2024-03-10"}});
    ASSERT_EQ(bookings["unreadable"].size(), 1u) << bookings.dump();
    EXPECT_EQ(bookings["unreadable"][0]["kept"], (Json{{"occurrenceDate", "2024-03-45"}}));
    EXPECT_EQ(bookings["unreadable"][0]["title"], "Yoga");
    call(c, "crm_booking_delete", {{"id", 3}, {"today", "2024-03-10"}});
    EXPECT_EQ(
        call(c, "crm_member_bookings", {{"memberId", 3}, {"today", "2024-03-10"}})["unreadable"]
            .size(),
        0u);

    // Corrected there: the membership has its period again, the certificate its expiry.
    Json fixed =
        call(c, "crm_subscription_correct",
             {{"id", 2}, {"input", {{"startDate", "2024-01-02"}}}, {"today", "2024-03-10"}});
    EXPECT_EQ(fixed["startDate"], "2024-01-02");
    EXPECT_EQ(fixed["status"], "suspended");  // its open suspension from 2024-03-01
    auto overlap = crm::dispatch::dispatch(
        c, "crm_subscription_correct",
        {{"id", 7},
         {"input", {{"endDate", "2025-02-28"}, {"startDate", "2024-06-01"}}},
         {"today", "2024-03-10"}},
        "2024-03-10T10:00:00Z");
    ASSERT_FALSE(overlap);
    EXPECT_EQ(overlap.error().code, "crm/subscription-overlap");
    call(c, "crm_subscription_delete", {{"id", 7}});
    call(c, "crm_certificate_update",
         {{"id", 1}, {"input", {{"kind", "agonistico"}, {"expiresOn", "2027-02-28"}}}});
    o = call(c, "crm_member_overview", {{"id", 2}, {"today", "2024-03-10"}});
    EXPECT_EQ(o["unreadable"].size(), 0u);
    EXPECT_EQ(o["current"]["id"], 2);
    EXPECT_EQ(call(c, "crm_member_overview",
                   {{"id", 1}, {"today", "2024-03-10"}})["certificate"]["expiresOn"],
              "2027-02-28");

    // Plans, courses, rooms and series: read with the stored texts, saved with another field
    // changed.
    Json plan = call(c, "crm_plan_get", {{"id", 1}});
    EXPECT_EQ(plan["kept"], (Json{{"durationN", "un mese"}}));
    call(c, "crm_plan_update",
         {{"id", 1},
          {"input",
           {{"name", "Mensile nuovo"},
            {"priceCents", 5000},
            {"durationN", 0},
            {"durationUnit", "month"}}},
          {"keep", {"durationN"}}});
    EXPECT_EQ(value_of(c, "plans", "name || '|' || duration_n", "id = 1"), "Mensile nuovo|un mese");
    Json course = call(c, "crm_course_get", {{"id", 1}});
    EXPECT_EQ(course["kept"], (Json{{"defaultCapacity", "0"}}));
    call(c, "crm_course_update",
         {{"id", 1},
          {"input",
           {{"name", "Yoga dolce"},
            {"defaultCapacity", 0},
            {"defaultDurationMin", 60},
            {"defaultRoomId", 1},
            {"defaultInstructorId", 1}}},
          {"keep", {"defaultCapacity"}}});
    EXPECT_EQ(value_of(c, "crm_courses", "name || '|' || default_capacity", "id = 1"),
              "Yoga dolce|0");
    Json room = call(c, "crm_room_get", {{"id", 1}});
    EXPECT_EQ(room["kept"], (Json{{"capacity", "5000"}}));
    call(c, "crm_room_update",
         {{"id", 1},
          {"input", {{"name", "Sala grande"}, {"capacity", 5000}}},
          {"keep", {"capacity"}}});
    EXPECT_EQ(value_of(c, "crm_rooms", "name || '|' || capacity", "id = 1"), "Sala grande|5000");
    Json series = call(c, "crm_series_get", {{"id", 6}});
    EXPECT_EQ(series["kept"], (Json{{"startTime", "25:00"}}));
    Json input = series;
    for (const char* k : {"id", "createdAt", "kept"}) input.erase(k);
    input["title"] = "Yoga del lunedì";
    input["startTime"] = nullptr;
    input["durationMin"] = 60;
    call(c, "crm_series_update",
         {{"id", 6}, {"input", input}, {"scope", "all"}, {"keep", {"startTime"}}});
    EXPECT_EQ(value_of(c, "agenda_series", "title || '|' || start_time", "id = 6"),
              "Yoga del lunedì|25:00");
    answer_every_screen(screens(c));
}

}  // namespace
}  // namespace stored_values_test
