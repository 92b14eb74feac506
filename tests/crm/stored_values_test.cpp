// Values of the gym's columns as the program reads them (crm::stored), one reader per kind for the
// screens and the backup's reading alike: what earlier versions kept from files they restored is
// read by every screen and comes back from this version's own backup; what has no meaning is
// refused by the reading, named by table, column, row and value, and the export that wrote it
// says so.

#include "crm/stored.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "crm/backup.hpp"
#include "crm/backup_file.hpp"
#include "crm/dispatch.hpp"
#include "crm/migrations.hpp"
#include "fixtures/crm/builders.hpp"
#include "util/crypto.hpp"
#include "util/json_testo.hpp"

namespace stored_values_test {
namespace {

using namespace crm_fixtures;
using crm::Date;
using Json = nlohmann::json;
namespace stored = crm::stored;

Date day(std::string_view t) {
    return *Date::parse(t);
}

TEST(StoredValues, EachKindReadsWhatItsTextMeans) {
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
        {"2027-02-30", std::nullopt},
        {"2026-1-1", std::nullopt},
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

    using Days = std::vector<std::uint32_t>;
    EXPECT_EQ(stored::weekdays("MO,TH"), Days({1, 4}));
    EXPECT_EQ(stored::weekdays("we, mo,,Mo"), Days({1, 3}));
    EXPECT_EQ(stored::weekdays(""), Days());
    EXPECT_FALSE(stored::weekdays("MO,XX"));
    EXPECT_FALSE(stored::weekdays("monday"));
    EXPECT_EQ(stored::weekday_codes(std::string("mo,we")), (std::vector<std::string>{"MO", "WE"}));
    EXPECT_EQ(stored::weekday_codes(std::string("MO,XX")), (std::vector<std::string>{"MO", "XX"}));

    const auto at = stored::instant("2026-12-10 08:00:05");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->day, day("2026-12-10"));
    EXPECT_EQ(at->seconds, 8 * 3600 + 5);
    EXPECT_EQ(stored::instant("2026-12-10")->seconds, std::nullopt);
    EXPECT_FALSE(stored::instant("ieri sera"));
    EXPECT_FALSE(stored::instant("2024-01-02T25:00:00"));
    EXPECT_EQ(stored::instant_text("2026-12-10 08:00:00"), "2026-12-10T08:00:00");

    EXPECT_EQ(stored::amount(stored::Value(std::int64_t{250})), 250);
    EXPECT_EQ(stored::amount(stored::Value(std::string())), 0);
    EXPECT_FALSE(stored::amount(stored::Value(std::string("abc"))));
    EXPECT_EQ(stored::optional_amount(stored::Value(std::string())),
              std::make_optional(std::optional<std::int64_t>()));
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
INSERT INTO subscription_suspensions (subscription_id, from_date, to_date, reason)
  VALUES (2, '2024-03-01', NULL, 'aperta');
UPDATE agenda_series SET start_time = '18:30', duration_min = 60, by_weekday = 'MO,TH',
  until_date = '2024-12-31' WHERE id = 6;
UPDATE agenda_series SET start_time = '09:00', duration_min = 30 WHERE id = 1;
UPDATE agenda_series SET by_weekday = 'SA', until_date = '2024-06-30' WHERE id = 2;
INSERT INTO agenda_exceptions (series_id, original_date, action, date, start_time, duration_min)
  VALUES (6, '2024-03-07', 'move', '2024-03-08', '07:00', 60);
INSERT INTO crm_bookings (id, series_id, occurrence_date, member_id, status, created_at) VALUES
  (3, 6, '2024-03-11', 3, 'booked', '2024-03-01T08:00:00Z');
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  VALUES (1, '2024-03-04T18:20:00', 'in', 'reception', '2024-03-04T17:20:00Z'),
         (1, '2024-03-04T19:40:00', 'out', 'reception', '2024-03-04T18:40:00Z');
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
    {"crm_visit_register", R"({"memberId":1,"source":"reception","at":"2024-03-10T10:00:00"})"},
    {"crm_booking_create",
     R"({"seriesId":6,"occurrenceDate":"2024-03-18","memberId":1,"force":true,"today":"2024-03-10"})"},
};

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

// A value earlier versions kept (their restore took any text and any integer), as their database
// holds it, with the value this version's restore stores for it.
struct Kept {
    const char* table;
    const char* column;
    const char* where;     // the row
    const char* stored;    // as an earlier version left it (SQL)
    const char* restored;  // what the restore stores (SQL of the expected value)
};
const Kept KEPT[] = {
    // Kept as stored: no statement compares them; the readers answer their meaning.
    {"agenda_series", "start_time", "id = 6", "'18:30:00'", "'18:30:00'"},
    {"agenda_series", "start_time", "id = 6", "''", "''"},
    {"agenda_exceptions", "start_time", "series_id = 6", "'7:00'", "'7:00'"},
    {"agenda_series", "by_weekday", "id = 6", "''", "''"},
    {"agenda_series", "by_weekday", "id = 6", "'mo,th'", "'mo,th'"},
    {"plans", "active", "id = 1", "2", "2"},
    {"agenda_series", "all_day", "id = 2", "2", "2"},
    {"subscriptions", "duration_unit", "id = 2", "'week'", "'week'"},
    {"crm_settings", "value", "key = 'checkin_port'", "''", "''"},
    {"crm_settings", "value", "key = 'checkin_port'", "'99999'", "'99999'"},
    {"crm_settings", "value", "key = 'checkin_port'", "' 8787'", "' 8787'"},
    {"crm_settings", "value", "key = 'enrollment_fee_cents'", "''", "''"},
    {"crm_settings", "value", "key = 'enrollment_fee_cents'", "'+100'", "'+100'"},
    {"crm_settings", "value", "key = 'checkin_pin_enabled'", "'true'", "'true'"},
    {"crm_settings", "value", "key = 'checkin_attendance_since'", "'2026-1-1'", "'2026-1-1'"},
    {"medical_certificates", "expires_on", "id = 1", "''", "''"},
    // Stored in the program's form: statements compare them.
    {"members", "birth_date", "id = 1", "''", "NULL"},
    {"subscriptions", "cancelled_on", "id = 2", "''", "NULL"},
    {"subscription_suspensions", "to_date", "id = 2", "''", "NULL"},
    {"agenda_series", "until_date", "id = 6", "''", "NULL"},
    {"agenda_exceptions", "date", "series_id = 6", "''", "NULL"},
    {"subscriptions", "end_date", "id = 3", "'2024-02-29T00:00'", "'2024-02-29'"},
    {"agenda_series", "start_date", "id = 6", "'2024-03-04 00:00:00'", "'2024-03-04'"},
    {"crm_bookings", "occurrence_date", "id = 3", "'2024-03-11T00:00'", "'2024-03-11'"},
    {"crm_visits", "at", "id = 1", "'2024-03-04 18:20:00'", "'2024-03-04T18:20:00'"},
    {"plans", "price_cents", "id = 1", "''", "0"},
    {"subscriptions", "enrollment_fee_cents", "id = 2", "''", "0"},
    {"subscriptions", "refund_cents", "id = 1", "''", "NULL"},
};

std::string value_of(const Connection& c, const Kept& k) {
    return dump(c, fmt::format("SELECT {} FROM {} WHERE {}", k.column, k.table, k.where)).at(0);
}

// Every value above, in a database as an earlier version left it: no screen fails on it (each
// answers as on the gym without it, or with the value's meaning), the whole backup this version
// writes of it is read and restored with nothing refused, and the restored gym answers every screen
// as the gym it was written from (a booking stored with a time joins its lesson).
TEST(StoredValues, WhatEarlierVersionsKeptIsReadByTheScreensAndComesBackFromTheBackup) {
    Gym base;
    popola(base.c());
    const auto answers_of_base = screens(base.c());
    for (const auto& a : answers_of_base) ASSERT_FALSE(a.contains(": ERROR ")) << a;

    for (const auto& k : KEPT) {
        const std::string what = fmt::format("{}.{} = {}", k.table, k.column, k.stored);
        SCOPED_TRACE(what);
        Gym a;
        popola(a.c());
        exec(a.c(),
             fmt::format("UPDATE {} SET {} = {} WHERE {}", k.table, k.column, k.stored, k.where));
        const auto answers = screens(a.c());
        for (const auto& line : answers) EXPECT_FALSE(line.contains(": ERROR ")) << line;

        std::vector<crm::CrmError> rifiutati;
        const std::string file = backup_of(a.c(), &rifiutati);
        for (const auto& e : rifiutati) ADD_FAILURE() << e.message;
        Gym b;
        const auto r = crm::backup_file::ripristina(b.c(), util::as_bytes(file), {});
        ASSERT_EQ(r.lettura.esito, crm::backup_file::Lettura::Esito::letto) << r.lettura.codice;
        ASSERT_TRUE(r.importazione && *r.importazione) << r.importazione->error().message;
        EXPECT_EQ(value_of(b.c(), k), dump(b.c(), fmt::format("SELECT {}", k.restored)).at(0));

        auto restored = screens(b.c());
        if (std::string_view(k.column) == "occurrence_date") {
            // Found by its lesson once its day is stored as the program writes it.
            const std::string lesson = answers.at(17);
            EXPECT_FALSE(lesson.contains(R"("booked":1)")) << lesson;
            EXPECT_TRUE(restored.at(17).contains(R"("booked":1)")) << restored.at(17);
            restored.at(17) = lesson;
        }
        EXPECT_EQ(restored, answers);
    }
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
    {"agenda_series", "duration_min", 6, "''", "intero", 4, ""},
};

// Each refused: the export writes the file and names the value; the reading refuses the file with
// the same error, its fields naming table, column, row and value and why; nothing changes.
TEST(StoredValues, WhatHasNoMeaningIsRefusedByNameAndTheExportSaysSo) {
    for (const auto& k : REFUSED) {
        SCOPED_TRACE(fmt::format("{}.{} = {}", k.table, k.column, k.stored));
        Gym a;
        popola(a.c());
        exec(a.c(),
             fmt::format("UPDATE {} SET {} = {} WHERE id = {}", k.table, k.column, k.stored, k.id));
        std::vector<crm::CrmError> rifiutati;
        const std::string file = backup_of(a.c(), &rifiutati);
        ASSERT_EQ(rifiutati.size(), 1u);
        const Json dati{{"motivo", k.motivo}, {"tabella", k.table}, {"colonna", k.column},
                        {"riga", k.riga},     {"id", k.id},         {"valore", k.valore}};
        EXPECT_EQ(rifiutati[0].dati, dati);
        EXPECT_EQ(rifiutati[0].code, "crm/invalid-input");
        EXPECT_EQ(rifiutati[0].message, fmt::format("valore non ammesso in {}.{} (riga {}): {}",
                                                    k.table, k.column, k.riga, k.valore));

        Gym b;
        popola(b.c());
        const auto before = screens(b.c());
        const auto r = crm::backup_file::ripristina(b.c(), util::as_bytes(file), {});
        ASSERT_TRUE(r.importazione);
        ASSERT_FALSE(*r.importazione);
        EXPECT_EQ(r.importazione->error(), rifiutati[0]);
        EXPECT_EQ(screens(b.c()), before);
    }
}

}  // namespace
}  // namespace stored_values_test
