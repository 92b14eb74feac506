// Export and import of all gym data.

#include "crm/backup.hpp"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "crm/migrations.hpp"
#include "crm/opening_judge.hpp"
#include "fixtures/crm/builders.hpp"

namespace {

using namespace crm_fixtures;
using crm::backup::crm_export;
using crm::backup::crm_import;
using Json = nlohmann::json;

// Gives a test its own temporary directory and a newly opened database in it. Tests judge "nothing
// changed" by comparing whole documents from exported(), so anything the export leaves out
// (signing secrets, device counters, stored replies, the schema version) has to be checked with
// SQL.
class Backup : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = crm::open_database(dir.path / "bravon.db");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so c() is not reached with
        // an empty store.
        ASSERT_TRUE(s) << s.error().message();
        store.emplace(std::move(*s));
    }
    const Connection& c() const { return store->conn(); }

    // Rows in every exported table, a device with its secret and counter, a stored reply.
    void populate() {
        // The statements below count on ids that fill() created: member 1, subscription 2, series
        // 6, room 1 and instructor 1. An UPDATE that matches no row is not an error in SQLite, so
        // a change to fill() could silently drop the special values set here.
        fill(c(), 4);
        // The devices get fixed ids and non-zero counters (41 and 7) so that a test can see the
        // import reset them. One visit has a device and a client id and the other has neither,
        // which covers both set and null columns.
        exec(c(), R"(
INSERT INTO medical_certificates (member_id, kind, expires_on, created_at)
  VALUES (1, 'agonistico', '2025-01-01', '2024-01-01T08:00:00Z');
UPDATE members SET checkin_code = 'QR-1', checkin_pin = '0042', tax_code = 'RSSNNA',
  birth_date = '1990-05-06', sex = 'F', notes = 'è nota «tipo»' WHERE id = 1;
UPDATE subscriptions SET entries_total = 10, refund_cents = 500 WHERE id = 2;
INSERT INTO crm_devices (id, name, token_hash, paired_at, sign_secret, seq, kind, mch,
  app_version, clock_skew_seconds)
  VALUES (3, 'Ingresso', 'h1', '2024-01-01T08:00:00Z', 'secret', 41, 'tablet', NULL, NULL, -2),
         (4, 'Banco 2', 'h2', '2024-01-01T08:00:00Z', 'secret2', 7, 'postazione', 'm1', '1.0.3', 0);
INSERT INTO crm_visits (member_id, at, direction, source, device_id, created_at, client_id)
  VALUES (1, '2024-03-01T09:00:00', 'in', 'qr', 3, '2024-03-01T08:00:00Z', 'c1'),
         (2, '2024-03-01T10:00:00', 'out', 'reception', NULL, '2024-03-01T09:00:00Z', NULL);
INSERT INTO agenda_exceptions (series_id, original_date, action, room_id, instructor_id, capacity)
  VALUES (6, '2024-03-11', 'keep', 1, 1, 8);
INSERT INTO crm_station_requests (device_id, request_id, response, at) VALUES (4, 'r1', '{}', 1);
INSERT INTO crm_settings (key, value) VALUES ('stations_enabled', '1');
)");
    }

    Json exported() {
        // EXPECT is used because the ASSERT macros need a function returning void. A failed export
        // is reported here and value_or() then yields a null document, so the error result is not
        // dereferenced.
        auto e = crm_export(c());
        EXPECT_TRUE(e) << e.error().message;
        return e.value_or(Json());
    }

    // Declared before the store because members are destroyed in reverse order: the database
    // closes while its directory object still exists.
    TempDir dir;
    // Optional so that the database can be opened in SetUp, where a failure can be asserted.
    std::optional<store::Store> store;
};

TEST_F(Backup, EmptyDatabaseExportsVersionFourEmptyTablesAndSettings) {
    const Json doc = exported();
    EXPECT_EQ(doc["version"], 4);
    // The fixed number catches a table added to or dropped from the export, which the loop below
    // could miss because it runs over the program's own list. The 14 include crm_settings, which
    // is not in that list: the loop expects its tables to be empty, while the settings have rows.
    ASSERT_EQ(doc["tables"].size(), 14u);
    for (const auto& t : crm::backup::export_tables()) {
        ASSERT_TRUE(doc["tables"].contains(t.name)) << t.name;
        EXPECT_EQ(doc["tables"][std::string(t.name)], Json::array()) << t.name;
    }
    // Array comparison depends on order, so this also pins the rows to key order. The stored
    // schema_version must not appear among them.
    EXPECT_EQ(doc["tables"]["crm_settings"], Json::parse(R"([
        {"key": "checkin_attendance_enabled", "value": "0"},
        {"key": "checkin_attendance_since", "value": ""},
        {"key": "checkin_pin_enabled", "value": "1"},
        {"key": "checkin_port", "value": "8787"},
        {"key": "checkin_tablet_enabled", "value": "0"},
        {"key": "enrollment_fee_cents", "value": "0"}])"));
    // Members in byte order of their names, at every level.
    EXPECT_TRUE(doc.dump().starts_with(R"({"tables":{"agenda_exceptions":[],"agenda_series":[],)"))
        << doc.dump().substr(0, 80);

    ASSERT_TRUE(crm_import(c(), doc));
    EXPECT_EQ(exported(), doc);
    // The document carries no schema version, so the import has to leave the database with its
    // own. The number here moves with the schema.
    EXPECT_EQ(text_of(c(), "SELECT value FROM crm_settings WHERE key = 'schema_version'"), "7");
}

TEST_F(Backup, ExportImportExportIsTheSameDocument) {
    populate();
    const Json first = exported();
    // The PIN must stay a text: read as a number, 0042 would lose its leading zeros.
    EXPECT_EQ(first["tables"]["members"][0]["checkin_pin"], "0042");
    EXPECT_EQ(first["tables"]["members"][0]["notes"], "è nota «tipo»");
    // Index 1 is the subscription with id 2, the one populate() gave a refund.
    EXPECT_EQ(first["tables"]["subscriptions"][1]["refund_cents"], 500);
    // Comparing the whole row shows that neither sign_secret nor seq is exported, while unset
    // columns appear as explicit nulls.
    EXPECT_EQ(
        first["tables"]["crm_devices"][1],
        Json::parse(R"({"app_version":"1.0.3","clock_skew_seconds":0,"id":4,"kind":"postazione",
                 "last_seen_at":null,"mch":"m1","name":"Banco 2","paired_at":"2024-01-01T08:00:00Z",
                 "rejected_count":0,"revoked_at":null,"token_hash":"h2"})"));
    // Searches the whole serialized text, so it would catch the key sign_secret as well as the
    // values 'secret' and 'secret2' in any table.
    EXPECT_FALSE(first.dump().contains("secret"));
    EXPECT_FALSE(first["tables"].contains("crm_station_requests"));

    // Counters never go down: ids given out before the import stay used.
    exec(c(), "UPDATE sqlite_sequence SET seq = 50 WHERE name = 'members'");
    ASSERT_TRUE(crm_import(c(), first));
    EXPECT_EQ(exported(), first);
    // The secrets and counters are not in the document, so the devices return with a null secret
    // and with seq 0 in place of 41 and 7.
    EXPECT_EQ(dump(c(), "SELECT id, sign_secret, seq FROM crm_devices"),
              (std::vector<std::string>{"3|∅|0", "4|∅|0"}));
    // The reply stored for device 4 is not in the document either, and the import must remove it
    // rather than keep it beside the restored device.
    EXPECT_EQ(int_of(c(), "SELECT count(*) FROM crm_station_requests"), 0);
    // The highest restored member id is below 50, so a counter rebuilt from the rows alone would
    // hand out old ids again.
    EXPECT_EQ(int_of(c(), "SELECT seq FROM sqlite_sequence WHERE name = 'members'"), 50);
    EXPECT_EQ(int_of(c(), "SELECT seq FROM sqlite_sequence WHERE name = 'crm_visits'"), 2);
    EXPECT_EQ(text_of(c(), "SELECT value FROM crm_settings WHERE key = 'schema_version'"), "7");

    // Import into a database that held other rows: the document's rows replace them.
    exec(c(),
         "INSERT INTO plans (name, price_cents, duration_n, duration_unit) VALUES ('X', 1, 1, "
         "'day')");
    // A key unknown to the document must disappear too: settings are replaced as a whole, not
    // merged.
    exec(c(), "INSERT INTO crm_settings (key, value) VALUES ('extra', 'x')");
    ASSERT_TRUE(crm_import(c(), first));
    EXPECT_EQ(exported(), first);
}

// The database is filled first, so that a refusal arriving after rows were already deleted or
// inserted would show up as a difference from the old export.
TEST_F(Backup, RefusedDocumentsLeaveTheOldRows) {
    populate();
    const Json before = exported();
    // The cases go from the outside in: version, shape of the tables, JSON type of a value,
    // constraints, meaning of a value, references. The version must be a JSON integer, so "4", 4.0
    // and true are refused like 0 and 5. The id 9223372036854775808 is 2^63, one more than a
    // signed 64-bit column can hold.
    struct Case {
        const char* doc;
        // Broken NOT NULL and UNIQUE rules give db/constraint, while a word outside a column's
        // choices, such as sex 'Q', gives crm/invalid-input.
        const char* code;
        // Compared word for word. A value of an unusable JSON type is named without its row, one
        // refused for its meaning is named with its position in the list, and a dangling reference
        // is named with the id of its row.
        const char* message;
    } cases[] = {
        {R"({"tables": {}})", "crm/invalid-input", "versione del backup CRM sconosciuta"},
        {R"({"version": "4", "tables": {}})", "crm/invalid-input",
         "versione del backup CRM sconosciuta"},
        {R"({"version": 4.0, "tables": {}})", "crm/invalid-input",
         "versione del backup CRM sconosciuta"},
        {R"({"version": 5, "tables": {}})", "crm/invalid-input",
         "versione del backup CRM sconosciuta"},
        {R"({"version": 0, "tables": {}})", "crm/invalid-input",
         "versione del backup CRM sconosciuta"},
        {R"({"version": -1, "tables": {}})", "crm/invalid-input",
         "versione del backup CRM sconosciuta"},
        {R"({"version": true, "tables": {}})", "crm/invalid-input",
         "versione del backup CRM sconosciuta"},
        {R"([4])", "crm/invalid-input", "versione del backup CRM sconosciuta"},
        {R"({"version": 4})", "crm/invalid-input", "backup CRM senza tabelle"},
        {R"({"version": 4, "tables": []})", "crm/invalid-input", "backup CRM senza tabelle"},
        {R"({"version": 4, "tables": {"members": {}}})", "crm/invalid-input",
         "la tabella members non e' un elenco"},
        {R"({"version": 4, "tables": {"crm_settings": null}})", "crm/invalid-input",
         "la tabella crm_settings non e' un elenco"},
        {R"({"version": 4, "tables": {"plans": [{"id": 1, "name": "P", "price_cents": 1,
            "duration_n": 1, "duration_unit": "day", "rules": "{}", "active": true}]}})",
         "crm/invalid-input", "valore non ammesso in plans.active: true"},
        {R"({"version": 4, "tables": {"plans": [{"id": 1, "price_cents": 1.5}]}})",
         "crm/invalid-input", "valore non ammesso in plans.price_cents: 1.5"},
        {R"({"version": 4, "tables": {"plans": [{"id": 1, "name": [1,2]}]}})", "crm/invalid-input",
         "valore non ammesso in plans.name: [1,2]"},
        {R"({"version": 4, "tables": {"plans": [{"id": 9223372036854775808}]}})",
         "crm/invalid-input", "valore non ammesso in plans.id: 9223372036854775808"},
        // A constraint names its kind, the table and the row (counted in the list from 1).
        {R"({"version": 4, "tables": {"members": [{"id": 1, "first_name": "A", "last_name": "B",
            "notes": "", "created_at": "x"}, {"id": 2, "first_name": "A", "last_name": "B",
            "created_at": "x"}]}})",
         "db/constraint", "vincolo not null non rispettato in members (riga 2): members.notes"},
        {R"({"version": 4, "tables": {"crm_settings": [{"key": "checkin_port", "value": "1"},
            {"key": "checkin_port", "value": "2"}]}})",
         "db/constraint",
         "vincolo unique non rispettato in crm_settings (riga 2): crm_settings.key"},
        {R"({"version": 4, "tables": {"plans": [{"id": 1, "name": "P", "price_cents": 1,
            "duration_n": 1, "duration_unit": "day", "rules": "{}", "active": 1},
            {"id": 1, "name": "Q", "price_cents": 1, "duration_n": 1, "duration_unit": "day",
            "rules": "{}", "active": 1}]}})",
         "db/constraint", "vincolo unique non rispettato in plans (riga 2): plans.id"},
        {R"({"version": 4, "tables": {"members": [{"id": 1, "first_name": "A", "last_name": "B",
            "notes": "", "created_at": "x"}], "crm_visits": [{"id": 1, "member_id": 1, "at": "2024-01-01T08:00:00",
            "direction": "in", "source": "manual", "warnings": "[]", "created_at": "x"}]}})",
         "crm/invalid-input", "valore non ammesso in crm_visits.source (riga 1): manual"},
        {R"({"version": 4, "tables": {"members": [{"id": 1, "first_name": "A", "last_name": "B",
            "notes": "", "created_at": "x", "sex": "Q"}]}})",
         "crm/invalid-input", "valore non ammesso in members.sex (riga 1): Q"},
        {R"({"version": 4, "tables": {
            "members": [{"id": 1, "first_name": "A", "last_name": "B", "notes": "", "created_at": "x"}],
            "agenda_series": [{"id": 1, "kind": "lesson", "title": "Y", "notes": "", "start_date": "2024-01-01",
              "all_day": 0, "freq": "weekly", "interval": 1, "created_at": "x"}],
            "crm_bookings": [{"id": 1, "series_id": 1, "occurrence_date": "2024-01-01", "member_id": 2,
              "status": "booked", "created_at": "x"}]}})",
         "crm/invalid-input", "riferimento senza destinazione in crm_bookings.member_id (id 1): 2"},
    };
    for (const auto& k : cases) {
        auto r = crm_import(c(), Json::parse(k.doc));
        ASSERT_FALSE(r) << k.doc;
        EXPECT_EQ(r.error().code, k.code) << k.doc;
        EXPECT_EQ(r.error().message, k.message) << k.doc;
        // The import opened this transaction itself, so it must also end it when it refuses. Left
        // open, it would be joined by the next case.
        EXPECT_FALSE(c().in_transaction());
        // Checked after each case, so the first document that damages the rows is the one
        // reported.
        EXPECT_EQ(exported(), before) << k.doc;
    }
}

// A document's values as the import reads them: each kept as the column holds it (a text of digits
// in an INTEGER column is a number, a number in a TEXT column a text, a setting that is not a text
// the empty text) or in the program's form where statements compare it; a value in which the
// program's reader of its column finds no meaning refused, naming table, column, row and value in
// its fields too, the rows as they were. What the forms would refuse today (a phone of letters, a
// birth date to come) is no such value.
TEST_F(Backup, DocumentValuesAreKeptTurnedOrRefusedByName) {
    populate();
    const Json before = exported();
    // A small valid document with one row of id 1 in most tables, so the references resolve and a
    // case can change a single value. The odd phone and the future birth date sit here to show
    // that they are accepted.
    const Json base = Json::parse(R"({"version": 4, "tables": {
        "crm_settings": [{"key": "enrollment_fee_cents", "value": "1500"},
                         {"key": "checkin_port", "value": "8787"}],
        "plans": [{"id": 1, "name": "M", "price_cents": 5000, "duration_n": 1,
                   "duration_unit": "month", "rules": "{}", "active": 1}],
        "members": [{"id": 1, "first_name": "A", "last_name": "B", "notes": "",
                     "phone": "chiamare Anna", "birth_date": "2090-01-01",
                     "created_at": "2024-01-01T08:00:00Z"}],
        "subscriptions": [{"id": 1, "member_id": 1, "plan_id": 1, "plan_name": "M",
                   "price_cents": 5000, "duration_n": 1, "duration_unit": "month",
                   "start_date": "2024-01-01", "end_date": "2024-01-31",
                   "enrollment_fee_cents": 0, "created_at": "2024-01-01T08:00:00Z"}],
        "agenda_series": [{"id": 1, "kind": "generic", "title": "T", "notes": "",
                   "start_date": "2024-01-01", "all_day": 0, "start_time": "18:30",
                   "freq": "weekly", "interval": 1, "by_weekday": "MO,TH",
                   "created_at": "2024-01-01T08:00:00Z"}],
        "crm_visits": [{"id": 1, "member_id": 1, "at": "2024-01-02T18:31:00", "direction": "in",
                   "source": "reception", "warnings": "[]", "created_at": "2024-01-02T17:31:00Z"}]}})");
    {
        // The unchanged document must pass first; otherwise a refusal further down could come from
        // the base and not from the value under test.
        auto r = crm_import(c(), base);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE(crm_import(c(), before));
    }
    struct Caso {
        const char* tabella;
        const char* colonna;
        // Kept as JSON because the type matters: the number 8787 for a setting becomes the empty
        // text, while the text "8787" is kept.
        Json valore;
        const char* esito;  // the value stored, as dump() writes it, or the refusal's `motivo`
    };
    // The same input can end differently by column. An empty text becomes null (the bytes e2 88 85
    // are the ∅ that dump() prints for it) in entries_total but 0 in price_cents. An unreadable
    // created_at falls back to 1970, while an unreadable visit time is refused. Turned values
    // include "7:00" to "07:00" and 09:00:00+01:00 to 08:00:00Z.
    const Caso casi[] = {
        {"crm_settings", "checkin_port", 8787, ""},
        {"crm_settings", "enrollment_fee_cents", "abc", "abc"},
        {"crm_settings", "checkin_port", "porta", "porta"},
        {"subscriptions", "price_cents", "120", "120"},
        {"members", "first_name", 7, "7"},
        {"agenda_series", "all_day", 2, "1"},
        {"agenda_series", "start_time", "7:00", "07:00"},
        {"agenda_series", "start_time", "", "\xe2\x88\x85"},
        {"agenda_series", "by_weekday", "mo, th", "MO,TH"},
        {"agenda_series", "by_weekday", "", "\xe2\x88\x85"},
        {"members", "birth_date", "2026-1-1", "2026-01-01"},
        {"members", "created_at", "ieri", "1970-01-01T00:00:00Z"},
        {"members", "created_at", "2024-01-01 09:00:00+01:00", "2024-01-01T08:00:00Z"},
        {"subscriptions", "entries_total", "", "\xe2\x88\x85"},
        {"crm_visits", "warnings", "[\"certificate\", \"subscription\"]",
         "[\"subscription\",\"certificate\"]"},
        {"crm_visits", "warnings", "tanti", "[]"},
        {"members", "birth_date", "", "\xe2\x88\x85"},
        {"subscriptions", "end_date", "2024-01-31T00:00:00", "2024-01-31"},
        {"crm_visits", "at", "2024-01-02 18:31:00", "2024-01-02T18:31:00"},
        {"subscriptions", "price_cents", "", "0"},
        {"subscriptions", "end_date", "2027-02-30", "data"},
        {"members", "birth_date", "1990-13-45", "data"},
        {"crm_visits", "at", "ieri sera", "istante"},
        {"crm_visits", "at", "2024-01-02T25:00:00", "istante"},
        {"agenda_series", "by_weekday", "MO,XX", "giorni"},
        {"agenda_series", "start_time", "18.30", "ora"},
        {"subscriptions", "price_cents", "abc", "intero"},
        {"plans", "active", true, "tipo"},
        {"subscriptions", "duration_unit", "week", "week"},
        {"agenda_series", "interval", 0, "limiti"},
        {"subscriptions", "entries_total", "abc", "intero"},
    };
    // Decides how esito is read: one of these words means a refusal for that reason, and anything
    // else is the value expected in the database. A new reason must be added here, or its cases
    // would be run as successful imports.
    const std::set<std::string> motivi{"data",   "istante", "giorni", "ora",
                                       "intero", "tipo",    "scelta", "limiti"};
    for (const auto& k : casi) {
        SCOPED_TRACE(fmt::format("{}.{} = {}", k.tabella, k.colonna, k.valore.dump()));
        Json doc = base;
        // For settings, colonna holds the key of the row and not a column name, so the value goes
        // into that row's "value" and is read back by key.
        const bool impostazione = std::string_view(k.tabella) == "crm_settings";
        if (impostazione) {
            for (auto& riga : doc["tables"]["crm_settings"])
                if (riga["key"] == k.colonna) riga["value"] = k.valore;
        } else {
            // On a mutable document this also adds the column when the base row lacks it, as with
            // entries_total.
            doc["tables"][k.tabella][0][k.colonna] = k.valore;
        }
        auto r = crm_import(c(), doc);
        if (!motivi.contains(k.esito)) {
            ASSERT_TRUE(r) << r.error().message;
            const std::string sql =
                impostazione
                    ? fmt::format("SELECT value FROM crm_settings WHERE key = '{}'", k.colonna)
                    : fmt::format("SELECT {} FROM {}", k.colonna, k.tabella);
            // One expected element is enough because the base has a single row in the tables read
            // here, and a setting is selected by its unique key.
            EXPECT_EQ(dump(c(), sql), std::vector<std::string>{k.esito});
            // Puts the populated rows back, since a later refused case compares the export with
            // them.
            ASSERT_TRUE(crm_import(c(), before));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "crm/invalid-input");
        // A text is quoted in the message without JSON quotes, and other values in their JSON
        // form, so the boolean appears as true.
        const std::string citato =
            k.valore.is_string() ? k.valore.get<std::string>() : k.valore.dump();
        // A wrong JSON type is reported without the row in the message, though the structured
        // fields below still carry row and id.
        const std::string dove = std::string_view(k.esito) == "tipo"
                                     ? fmt::format("{}.{}", k.tabella, k.colonna)
                                     : fmt::format("{}.{} (riga 1)", k.tabella, k.colonna);
        EXPECT_EQ(r.error().message, fmt::format("valore non ammesso in {}: {}", dove, citato));
        Json dati{{"motivo", k.esito}, {"tabella", k.tabella}, {"colonna", k.colonna}, {"riga", 1},
                  {"id", 1},           {"valore", citato}};
        // A number outside its column's range names the range.
        if (std::string_view(k.esito) == "limiti")
            dati.update(Json{{"minimo", 1}, {"massimo", 99}});
        // The whole object is compared, so a field missing or added in the error fails as well.
        EXPECT_EQ(r.error().dati, dati);
        EXPECT_EQ(exported(), before);
    }
}

// Texts up to the ceiling restore as they are; one byte more is refused, naming the table, the
// column and the row; a value that cannot be stored is quoted by its first 200 bytes.
TEST_F(Backup, RestoredTextsHaveACeiling) {
    populate();
    const Json before = exported();
    const std::size_t MAX = crm::backup::MAX_TESTO_CAMPO;
    // Fills in the other columns a member needs, so that the name is the value under test.
    auto socio = [](std::size_t id, const std::string& nome) {
        return Json{{"id", id},    {"first_name", nome}, {"last_name", "B"},
                    {"notes", ""}, {"created_at", "x"},  {"athlete_key", nullptr}};
    };
    // Both lists are built with Json::array() by the callers, because nlohmann's brace syntax
    // would otherwise turn a list of pairs into an object.
    auto documento = [](Json members, Json settings = Json::array()) {
        return Json{
            {"version", 4},
            {"tables", {{"members", std::move(members)}, {"crm_settings", std::move(settings)}}}};
    };
    // "è" is two bytes: the ceiling counts bytes.
    std::string al_tetto(MAX - 2, 'a');
    // The text now has exactly MAX bytes but MAX - 1 characters, and must be stored unchanged.
    al_tetto += "\xC3\xA8";
    // Puts a member's name and a setting's value at the ceiling together, since both are limited.
    const Json entro = documento(
        Json::array({socio(1, al_tetto)}),
        Json::array({{{"key", "enrollment_fee_cents"}, {"value", std::string(MAX, '1')}}}));
    ASSERT_TRUE(crm_import(c(), entro));
    EXPECT_EQ(text_of(c(), "SELECT first_name FROM members"), al_tetto);

    struct Caso {
        Json doc;
        std::string messaggio;
    };
    // The long name sits in the second member to show that the row number is the position in the
    // list. For a setting, the column named is "value", whatever its key.
    const Caso casi[] = {
        {documento(Json::array({socio(1, "A"), socio(2, std::string(MAX + 1, 'a'))})),
         "testo troppo lungo in members.first_name (riga 2): al massimo 4 MiB"},
        {documento(Json::array(),
                   Json::array({{{"key", "checkin_port"}, {"value", std::string(MAX + 1, '1')}}})),
         "testo troppo lungo in crm_settings.value (riga 1): al massimo 4 MiB"},
        {documento(Json::array({[&] {
             Json s = socio(1, "A");
             s["first_name"] = Json::array();
             // A list cannot be stored in a text column, and a hundred numbers make its JSON 501
             // bytes long, well past the 200 that are quoted.
             for (int i = 0; i < 100; ++i) s["first_name"].push_back(1000);
             return s;
         }()})),
         "valore non ammesso in members.first_name: " +
             [] {
                 // Rebuilds the JSON text of the list. The first 200 bytes are "[1000" (5) plus 39
                 // times ",1000" (195), so the missing closing bracket does not matter; the
                 // ellipsis is added after the cut.
                 std::string lista = "[1000";
                 for (int i = 1; i < 100; ++i) lista += ",1000";
                 return lista.substr(0, 200) + "\u2026";
             }()},
    };
    for (const auto& k : casi) {
        // Needed in the first round too, because the accepted document above has replaced the
        // populated rows.
        ASSERT_TRUE(crm_import(c(), before));
        auto r = crm_import(c(), k.doc);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "crm/invalid-input");
        EXPECT_EQ(r.error().message, k.messaggio);
        EXPECT_EQ(exported(), before);
    }
}

TEST_F(Backup, OlderDocumentsAndTheFillRules) {
    populate();
    // The oldest format has fewer tables and columns. It is mixed with entries to be skipped
    // without an error: a numeric key, a setting without a key, an element that is not an object,
    // and an unknown column whose list would be refused in a known one.
    const Json v1 = Json::parse(R"({"version": 1, "tables": {
        "crm_settings": [{"key": "enrollment_fee_cents", "value": "1500"}, {"key": 7, "value": "x"},
                         {"key": "schema_version", "value": "1"}, {"key": "stations_enabled", "value": 3},
                         {"value": "no key"}, "not an object"],
        "plans": [{"id": 2, "name": "Mensile", "price_cents": 5000, "duration_n": 1,
                   "duration_unit": "month", "rules": "{}", "active": 1, "unknown": [true]}],
        "members": [{"id": 5, "first_name": "Anna", "last_name": "Rossi", "notes": "",
                     "created_at": "2024-01-01T08:00:00Z"},
                    {"id": null, "first_name": "Nuovo", "last_name": "Socio", "notes": "",
                     "created_at": "2024-01-01T08:00:00Z"}],
        "medical_certificates": [],
        "subscriptions": [{"id": 1, "member_id": 5, "plan_id": 2, "plan_name": "Mensile",
                   "price_cents": 5000, "duration_n": 1, "duration_unit": "month",
                   "start_date": "2024-01-01", "end_date": "2024-01-31",
                   "enrollment_fee_cents": 0, "created_at": "2024-01-01T08:00:00Z"}],
        "subscription_suspensions": []}})");
    auto r = crm_import(c(), v1);
    ASSERT_TRUE(r) << r.error().message;
    // The document's schema_version of 1 must not win over the database's 7, and the number 3 for
    // stations_enabled becomes an empty text. Check-in settings the document lacks return with
    // their defaults, and stored_judged records the current judge version.
    EXPECT_EQ(dump(c(), "SELECT key, value FROM crm_settings ORDER BY key"),
              (std::vector<std::string>{
                  "checkin_attendance_enabled|0", "checkin_attendance_since|",
                  "checkin_pin_enabled|1", "checkin_port|8787", "checkin_tablet_enabled|0",
                  "enrollment_fee_cents|1500", "schema_version|7", "stations_enabled|",
                  "stored_judged|" + std::to_string(crm::stored::JUDGE_VERSION)}));
    // The member without an id got the next one above every id ever given out.
    EXPECT_EQ(dump(c(), "SELECT id, checkin_code, checkin_pin FROM members ORDER BY id"),
              (std::vector<std::string>{"5|∅|∅", "6|∅|∅"}));
    // The column is absent from the old document and must end up null, not 0.
    EXPECT_EQ(dump(c(), "SELECT entries_total FROM subscriptions"), std::vector<std::string>{"∅"});
    // A table the document does not mention is emptied, not left with the rows from populate().
    for (const char* t :
         {"agenda_series", "crm_bookings", "crm_devices", "crm_visits", "crm_rooms"})
        EXPECT_EQ(int_of(c(), fmt::format("SELECT count(*) FROM {}", t)), 0) << t;

    // A device without a kind, or with a null one, is a tablet.
    const Json devices = Json::parse(R"({"version": 3, "tables": {"crm_devices": [
        {"id": 1, "name": "A", "token_hash": "a", "paired_at": "x", "rejected_count": 0},
        {"id": 2, "name": "B", "token_hash": "b", "paired_at": "x", "rejected_count": 0, "kind": null}]}})");
    // Also shows that a document may bring a single table, and that seq starts at 0 when it is not
    // given.
    ASSERT_TRUE(crm_import(c(), devices));
    EXPECT_EQ(dump(c(), "SELECT id, kind, seq FROM crm_devices"),
              (std::vector<std::string>{"1|tablet|0", "2|tablet|0"}));
    // No settings in the document: only the check-in rows come back.
    EXPECT_EQ(int_of(c(),
                     "SELECT count(*) FROM crm_settings WHERE key IN ('enrollment_fee_cents', "
                     "'stations_enabled')"),
              0);
}

// SQLite does not nest BEGIN, so the import has to notice the open transaction and leave its end
// to the caller, whether that is a commit or a rollback.
TEST_F(Backup, ImportJoinsTheCallersTransaction) {
    populate();
    const Json before = exported();
    exec(c(), "BEGIN");
    // With no tables in it, this valid document empties the database, which makes the effect of
    // the later rollback easy to see.
    ASSERT_TRUE(crm_import(c(), Json::parse(R"({"version": 4, "tables": {}})")));
    // Still open after success: a commit inside the import would have made the ROLLBACK below fail
    // and the old rows unrecoverable.
    EXPECT_TRUE(c().in_transaction());
    EXPECT_EQ(int_of(c(), "SELECT count(*) FROM members"), 0);
    exec(c(), "ROLLBACK");
    EXPECT_EQ(exported(), before);
}

TEST_F(Backup, TextThatIsNotUtf8IsExportedWithReplacementCharacters) {
    // Casting a blob to TEXT lets SQLite store bytes it does not validate. The first name is A, a
    // stray FF, B and the first two bytes of a three-byte sequence; the last name is valid, with a
    // two-byte and a four-byte character.
    exec(c(),
         "INSERT INTO members (first_name, last_name, created_at) VALUES "
         "(CAST(X'41FF42E282' AS TEXT), CAST(X'C3A8F09F9880' AS TEXT), 'x')");
    const Json doc = exported();
    // The stray byte and the cut sequence give one replacement character apiece. The literal is
    // split because a B right after \xBD would be read as part of the hex escape.
    EXPECT_EQ(doc["tables"]["members"][0]["first_name"],
              "A\xEF\xBF\xBD"
              "B\xEF\xBF\xBD");
    EXPECT_EQ(doc["tables"]["members"][0]["last_name"], "\xC3\xA8\xF0\x9F\x98\x80");
    // nlohmann's dump() throws on invalid UTF-8 by default, so an export that passed the bytes
    // through would fail here.
    EXPECT_NO_THROW((void)doc.dump());
}

// The rows' references are checked once the document is whole, table by table: the check tells
// its work (each table's rows times its references) growing to the whole, also inside a long table,
// and still names the first reference without its row.
TEST_F(Backup, TheCheckOfTheReferencesTellsHowFarItHasCome) {
    constexpr int PASSAGGI = 50'000;  // enough rows for SQLite to step through many times
    fill(c(), 2);
    // The visits are spread over members 1 to 3 by i % 3 and have no device, so the references are
    // all valid on the first run.
    exec(c(), fmt::format(R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})
INSERT INTO crm_visits (member_id, at, direction, source, created_at)
  SELECT 1 + i % 3, '2024-03-01T09:00:00', 'in', 'reception', '2024-03-01T09:00:00Z' FROM n;)",
                          PASSAGGI));
    Json doc = exported();
    // Drives the importer by hand to reach its progress callback: settings first, then the rows
    // table by table under the table's index in export_tables(), then finisci(), which checks the
    // references. The transaction is rolled back on success and on failure, so both runs start
    // from the same database.
    const auto importa = [&](const Json& d,
                             std::vector<std::pair<std::size_t, std::size_t>>& detti) {
        EXPECT_TRUE(c().exec("BEGIN"));
        crm::backup::Importatore imp(c());
        for (const Json& el : d["tables"]["crm_settings"]) imp.impostazione(el);
        const auto tabelle = crm::backup::export_tables();
        for (std::size_t t = 0; t < tabelle.size(); ++t)
            for (const Json& row : d["tables"][std::string(tabelle[t].name)]) imp.riga(t, row);
        auto r = imp.finisci(&d["version"], true, [&](std::size_t fatto, std::size_t totale) {
            detti.emplace_back(fatto, totale);
        });
        EXPECT_TRUE(c().exec("ROLLBACK"));
        return r;
    };

    std::vector<std::pair<std::size_t, std::size_t>> detti;
    ASSERT_TRUE(importa(doc, detti));
    ASSERT_FALSE(detti.empty());
    // The total must be known from the first report, since the later ones are held to it.
    const std::size_t totale = detti.front().second;
    // The visits' two references (member, device) are the last and largest share.
    const std::size_t prima_dei_passaggi = totale - 2 * PASSAGGI;
    // dentro counts the reports that fall strictly inside the visits' share of 100,000 steps. The
    // border between the two references could account for one of them, so asking for three proves
    // that progress is told within the long scan.
    std::size_t dentro = 0, ultimo = 0;
    for (const auto& [fatto, t] : detti) {
        EXPECT_EQ(t, totale);
        // Equal values in a row are allowed; going backwards is not.
        EXPECT_GE(fatto, ultimo);
        ultimo = fatto;
        dentro += fatto > prima_dei_passaggi && fatto < totale;
    }
    EXPECT_EQ(ultimo, totale);
    EXPECT_GE(dentro, 3u);

    // Index 2 is the visit with id 3, and there is no member 9.
    doc["tables"]["crm_visits"][2]["member_id"] = 9;
    // The callback appends, so reports from the first run would otherwise hide where the second
    // one stopped.
    detti.clear();
    auto r = importa(doc, detti);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "riferimento senza destinazione in crm_visits.member_id (id 3): 9");
    ASSERT_FALSE(detti.empty());
    // The check stops at the broken reference, so it must not have reported the work as complete.
    EXPECT_LT(detti.back().first, totale);
}

TEST(BackupHelpers, Placeholders) {
    // Numbering starts at 1 because SQLite counts bound parameters from 1; a count of zero gives
    // an empty list.
    EXPECT_EQ(crm::backup::placeholders(3), (std::vector<std::string>{"?1", "?2", "?3"}));
    EXPECT_TRUE(crm::backup::placeholders(0).empty());
}

}  // namespace
