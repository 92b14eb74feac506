// What lists carry of stored texts longer than the forms write (rows a restore brings back with
// texts up to its per-column ceilings): every list answer carries names, titles and the other
// one-line texts at their first TEXT_MAX characters and no notes, so its size follows its rows and
// not the stored texts; the detail reads still answer the whole texts. The stored length is a
// parameter (the files that broke the screens held 4 MiB - 1 characters).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crm/backup.hpp"
#include "crm/error.hpp"
#include "crm/migrations.hpp"
#include "crm/query.hpp"
#include "list_gym.hpp"
#include "members_fixture.hpp"

namespace {

using members_fixture::GymDb;
using members_fixture::Json;

constexpr std::size_t LUNGO = 5'000;  // characters of each long stored text
constexpr std::size_t VISITE = 30;    // today's passes of the member

std::size_t caratteri(std::string_view t) {
    std::size_t n = 0;
    for (const char c : t)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The longest text of `v` (keys and values), in characters, with the path to it.
void piu_lungo(const Json& v, const std::string& dove, std::size_t& massimo,
               std::string& dove_max) {
    if (v.is_string()) {
        if (const auto n = caratteri(v.get_ref<const std::string&>()); n > massimo) {
            massimo = n;
            dove_max = dove;
        }
    } else if (v.is_object()) {
        for (const auto& [k, figlio] : v.items())
            piu_lungo(figlio, dove + "." + k, massimo, dove_max);
    } else if (v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i)
            piu_lungo(v[i], dove + "[" + std::to_string(i) + "]", massimo, dove_max);
    }
}

class ListTextsTest : public GymDb {
  protected:
    void SetUp() override {
        GymDb::SetUp();
        // Two-byte characters: a cut that splits one would show.
        for (std::size_t i = 0; i < LUNGO; ++i) lungo_ += "\u00e8";
        socio_ = member("Anna", "Rossi");
        const auto piano = ok("crm_plan_create", {{"input",
                                                   {{"name", "Mensile"},
                                                    {"priceCents", 5000},
                                                    {"durationN", 1},
                                                    {"durationUnit", "month"}}}})["id"];
        ok("crm_subscription_sell",
           {{"input", {{"memberId", socio_}, {"planId", piano}, {"startDate", "2025-03-01"}}},
            {"today", "2025-03-01"}});
        ok("crm_certificate_add",
           {{"memberId", socio_},
            {"input", {{"kind", "non_agonistico"}, {"expiresOn", "2025-03-20"}}}});
        serie_ = ok("crm_series_create", {{"input",
                                           {{"kind", "appointment"},
                                            {"category", "consultation"},
                                            {"title", "Colloquio"},
                                            {"memberId", socio_},
                                            {"startDate", "2025-03-01"},
                                            {"allDay", false},
                                            {"startTime", "09:00"},
                                            {"durationMin", 30},
                                            {"freq", "daily"}}}})["id"]
                     .get<std::int64_t>();
        for (std::size_t i = 0; i < VISITE; ++i)
            exec(
                fmt::format("INSERT INTO crm_visits (member_id, at, direction, source, created_at) "
                            "VALUES ({}, '2025-03-01T08:{:02}:00', 'in', 'reception', "
                            "'2025-03-01T08:00:00Z')",
                            socio_, i));
        // What a restore may bring back.
        using store::sql::Value;
        ASSERT_TRUE(
            crm::query::run(conn(),
                            "UPDATE members SET first_name = ?1, last_name = ?1, phone = ?1, "
                            "street = ?1, city = ?1, notes = ?1",
                            {Value(lungo_)}));
        ASSERT_TRUE(crm::query::run(conn(), "UPDATE agenda_series SET title = ?1, notes = ?1",
                                    {Value(lungo_)}));
        ASSERT_TRUE(
            crm::query::run(conn(), "UPDATE subscriptions SET plan_name = ?1", {Value(lungo_)}));
    }
    std::string lungo_;
    std::int64_t socio_ = 0, serie_ = 0;
};

// Each list, in each of its forms: no text past TEXT_MAX characters (a whole name two of them), and
// an answer the size of its rows (a few hundred bytes each, whatever LUNGO is).
TEST_F(ListTextsTest, ListsCarryTheStoredTextsCutToWhatTheyShow) {
    struct Caso {
        const char* comando;
        Json argomenti;
        std::size_t righe;  // the rows the answer holds, for its bound
    };
    const std::string cerca = lungo_.substr(0, 6);  // the name's first characters
    const std::vector<Caso> casi = {
        {"crm_member_search",
         {{"text", ""}, {"includeArchived", false}, {"today", "2025-03-01"}},
         1},
        {"crm_member_search",
         {{"text", cerca}, {"includeArchived", true}, {"today", "2025-03-01"}},
         1},
        {"crm_member_search",
         {{"text", ""}, {"includeArchived", false}, {"today", "2025-03-01"}, {"compact", true}},
         1},
        {"crm_member_search",
         {{"text", cerca},
          {"includeArchived", false},
          {"today", "2025-03-01"},
          {"compact", true},
          {"columns", true}},
         1},
        {"crm_member_search",
         {{"text", ""},
          {"includeArchived", false},
          {"today", "2025-03-01"},
          {"unlinked", true},
          {"limit", 5}},
         1},
        {"crm_visits_day", {{"date", "2025-03-01"}}, 2 * VISITE},
        {"crm_agenda_range",
         {{"from", "2025-03-01"}, {"to", "2025-03-31"}, {"today", "2025-03-01"}},
         33},
        {"crm_agenda_conflicts",
         {{"from", "2025-03-01"}, {"to", "2025-03-31"}, {"today", "2025-03-01"}},
         1},
        {"crm_member_appointments", {{"memberId", socio_}, {"today", "2025-03-01"}}, 31},
        {"crm_subscriptions_expiring", {{"today", "2025-03-01"}, {"days", 30}}, 1},
        {"crm_subscriptions_expiring",
         {{"today", "2025-03-01"}, {"days", 30}, {"compact", true}},
         1},
        {"crm_certificates_expiring", {{"today", "2025-03-01"}, {"days", 30}}, 1},
        {"crm_certificates_expiring",
         {{"today", "2025-03-01"}, {"days", 30}, {"compact", true}},
         1},
        {"crm_report_at_risk", {{"today", "2025-03-01"}}, 1},
        // A namesake's line beside its name in a list.
        {"crm_member_get", {{"id", socio_}, {"listed", true}}, 1},
        // The lines of a list's namesakes, all in one read (an id of nobody left out).
        {"crm_members_apart", {{"ids", Json::array({socio_, socio_ + 1000, socio_})}}, 1},
    };
    for (const Caso& k : casi) {
        const Json r = ok(k.comando, k.argomenti);
        const std::string risposta = r.dump();
        std::size_t massimo = 0;
        std::string dove;
        piu_lungo(r, "", massimo, dove);
        // A member's whole name joins the two names.
        EXPECT_LE(massimo, 2 * crm::TEXT_MAX + 1)
            << k.comando << " " << k.argomenti.dump() << " at " << dove;
        EXPECT_LE(risposta.size(), (k.righe + 1) * 4 * 1024)
            << k.comando << " " << k.argomenti.dump();
    }
    // A name is its first TEXT_MAX characters, between whole ones; a list carries no notes.
    const Json righe = ok("crm_member_search",
                          {{"text", cerca}, {"includeArchived", false}, {"today", "2025-03-01"}});
    ASSERT_EQ(righe.size(), 1u);
    EXPECT_EQ(righe[0]["member"]["firstName"], lungo_.substr(0, 2 * crm::TEXT_MAX));
    EXPECT_EQ(righe[0]["member"]["notes"], "");
}

// The detail reads answer the whole stored texts.
TEST_F(ListTextsTest, TheDetailReadsKeepTheWholeTexts) {
    const Json m = ok("crm_member_get", {{"id", socio_}});
    EXPECT_EQ(m["firstName"], lungo_);
    EXPECT_EQ(m["notes"], lungo_);
    const Json s = ok("crm_series_get", {{"id", serie_}});
    EXPECT_EQ(s["title"], lungo_);
    EXPECT_EQ(s["notes"], lungo_);
}

// The catalogue's edit forms open a plan, a room, an instructor or a course through its own read,
// which answers the stored texts whole where the list answers its copies; a save that sends the
// whole long text back is refused and changes nothing (the form says so first), and the list's
// copy is never what gets stored.
TEST_F(ListTextsTest, TheCatalogueRecordsReadWholeForTheirForms) {
    const std::string corto = "Aerobica";
    const auto piano = ok("crm_plan_list", Json::object())[0]["id"].get<std::int64_t>();
    const auto sala = ok("crm_room_create", {{"input", {{"name", corto}, {"capacity", 20}}}})["id"];
    const auto istr = ok("crm_instructor_create", {{"input", {{"name", corto}}}})["id"];
    const auto corso = ok(
        "crm_course_create",
        {{"input", {{"name", corto}, {"defaultCapacity", 12}, {"defaultDurationMin", 60}}}})["id"];
    using store::sql::Value;
    std::string descrizione;  // twice the course form's own limit
    for (std::size_t i = 0; i < 2 * crm::NOTES_MAX; ++i) descrizione += "\u00e8";
    ASSERT_TRUE(crm::query::run(conn(), "UPDATE plans SET name = ?1", {Value(lungo_)}));
    ASSERT_TRUE(crm::query::run(conn(), "UPDATE crm_rooms SET name = ?1", {Value(lungo_)}));
    ASSERT_TRUE(crm::query::run(conn(), "UPDATE crm_instructors SET name = ?1, phone = ?1",
                                {Value(lungo_)}));
    ASSERT_TRUE(crm::query::run(conn(), "UPDATE crm_courses SET name = ?1, description = ?2",
                                {Value(lungo_), Value(descrizione)}));

    const std::string in_lista = lungo_.substr(0, 2 * crm::TEXT_MAX);
    EXPECT_EQ(ok("crm_plan_list", Json::object())[0]["name"], in_lista);
    EXPECT_EQ(ok("crm_room_list", {{"includeArchived", true}})[0]["name"], in_lista);
    EXPECT_EQ(ok("crm_instructor_list", {{"includeArchived", true}})[0]["phone"], in_lista);
    EXPECT_EQ(ok("crm_course_list", {{"includeArchived", true}})[0]["description"],
              descrizione.substr(0, 2 * crm::NOTES_MAX));

    const Json p = ok("crm_plan_get", {{"id", piano}});
    EXPECT_EQ(p["name"], lungo_);
    EXPECT_EQ(p["priceCents"], 5000);
    EXPECT_EQ(ok("crm_room_get", {{"id", sala}})["name"], lungo_);
    EXPECT_EQ(ok("crm_room_get", {{"id", sala}})["capacity"], 20);
    const Json i = ok("crm_instructor_get", {{"id", istr}});
    EXPECT_EQ(i["name"], lungo_);
    EXPECT_EQ(i["phone"], lungo_);
    const Json c = ok("crm_course_get", {{"id", corso}});
    EXPECT_EQ(c["name"], lungo_);
    EXPECT_EQ(c["description"], descrizione);
    EXPECT_EQ(c["defaultCapacity"], 12);
    EXPECT_FALSE(c.contains("schedules"));

    // Sent back whole (a price changed, a colour chosen): refused, nothing written.
    const std::string troppo = "testo troppo lungo in name: al massimo 200 caratteri";
    refused(
        "crm_plan_update",
        {{"id", piano},
         {"input",
          {{"name", lungo_}, {"priceCents", 6000}, {"durationN", 1}, {"durationUnit", "month"}}}},
        "plans", "crm/invalid-input", troppo);
    refused("crm_room_update", {{"id", sala}, {"input", {{"name", lungo_}, {"capacity", 30}}}},
            "crm_rooms", "crm/invalid-input", troppo);
    refused("crm_instructor_update",
            {{"id", istr}, {"input", {{"name", lungo_}, {"phone", lungo_}, {"color", "#112233"}}}},
            "crm_instructors", "crm/invalid-input", troppo);
    refused("crm_course_update",
            {{"id", corso},
             {"input",
              {{"name", lungo_},
               {"description", descrizione},
               {"defaultCapacity", 20},
               {"defaultDurationMin", 60}}}},
            "crm_courses", "crm/invalid-input", troppo);
    EXPECT_EQ(ok("crm_plan_get", {{"id", piano}}), p);
    EXPECT_EQ(ok("crm_instructor_get", {{"id", istr}}), i);
    EXPECT_EQ(ok("crm_course_get", {{"id", corso}}), c);

    for (const char* cmd :
         {"crm_plan_get", "crm_room_get", "crm_instructor_get", "crm_course_get"}) {
        auto r = call(cmd, {{"id", 999}});
        ASSERT_FALSE(r) << cmd;
        EXPECT_TRUE(r.error().code.ends_with("-not-found")) << cmd << " " << r.error().code;
    }
}

// The same gym twice: with the texts the forms write (one-line texts of TEXT_MAX characters,
// notes of NOTES_MAX), and with every text LONG_TEXT characters long, the first of them those
// of the first gym, as a restore may bring them back. Both with their memory map off, so that
// `pages_read` counts every page a call reads.
class ListsOverLongTexts : public ::testing::Test {
  protected:
    static constexpr std::size_t LONG_TEXT = 40'000;  // characters of each long text
    static constexpr int MEMBERS = 8;

    void SetUp() override {
        const std::string lungo = list_gym::text(LONG_TEXT);
        short_ = open("short");
        long_ = open("long");
        ASSERT_NO_THROW(gym_ = list_gym::build(short_->conn(), lungo.substr(0, 2 * crm::TEXT_MAX),
                                               lungo.substr(0, 2 * crm::NOTES_MAX), MEMBERS));
        ASSERT_NO_THROW(list_gym::build(long_->conn(), lungo, lungo, MEMBERS));
        typed_ = lungo.substr(0, 2 * crm::TEXT_MAX);
    }
    std::optional<store::Store> open(std::string_view name) {
        auto s = crm::open_database(dir_.path / fmt::format("{}.db", name));
        EXPECT_TRUE(s) << s.error().message();
        crm_fixtures::exec(s->conn(), "PRAGMA mmap_size = 0");
        return std::move(*s);
    }
    crm_fixtures::TempDir dir_;
    std::optional<store::Store> short_, long_;
    list_gym::Gym gym_;
    std::string typed_;
};

// Every list, report, check and judge answers over the long texts exactly what it answers over
// the texts the forms write, and reads about as many pages of the file: what it reads follows
// its rows, not the length of the texts stored (a text's first characters are kept before the
// long texts in each row, crm/schema.hpp). Reading the long texts to cut them would read
// LONG_TEXT * 2 / 4096 pages for every text of every row.
TEST_F(ListsOverLongTexts, EveryListAnswersAsOverTheFormsTextsAndReadsAboutAsMuch) {
    for (const auto& k : list_gym::cases(gym_, typed_)) {
        SCOPED_TRACE(k.name);
        list_gym::Json a, b;
        const long pages_short = list_gym::pages_read(short_->conn(), [&] {
            ASSERT_NO_THROW(a = list_gym::call(short_->conn(), k.cmd, k.args));
        });
        const long pages_long = list_gym::pages_read(long_->conn(), [&] {
            ASSERT_NO_THROW(b = list_gym::call(long_->conn(), k.cmd, k.args));
        });
        EXPECT_EQ(b, a);
        EXPECT_LE(pages_long, 2 * pages_short + 8) << pages_short << " pages over the short texts";
    }
    // The judge met the stored member by the first characters of the names, in both.
    const auto judged = list_gym::call(long_->conn(), "crm_member_import_check",
                                       {{"rows", {{{"firstName", typed_}, {"lastName", typed_}}}}});
    EXPECT_EQ(judged[0]["status"], "duplicate");
    // The registration's answer names the member as a list does.
    const list_gym::Json args = {{"memberId", gym_.first},
                                 {"source", "reception"},
                                 {"at", fmt::format("{}T12:00:00", list_gym::TODAY)}};
    const auto a = list_gym::call(short_->conn(), "crm_visit_register", args);
    const auto b = list_gym::call(long_->conn(), "crm_visit_register", args);
    EXPECT_EQ(b, a);
    EXPECT_EQ(b["member"]["firstName"], typed_);
    // A pass at the time of a lesson the member booked marks the booking attended, looking up the
    // lesson's time as a list does: its series' notes and titles are not read.
    const list_gym::Json at_lesson = {
        {"memberId", gym_.first}, {"source", "reception"}, {"at", "2025-03-10T17:55:00"}};
    for (auto* g : {&short_, &long_})
        list_gym::call(
            (*g)->conn(), "crm_settings_set",
            {{"settings", {{"enrollmentFeeCents", 0}, {"checkinAttendanceEnabled", true}}},
             {"today", list_gym::TODAY}});
    list_gym::Json c, d;
    const long pages_short = list_gym::pages_read(short_->conn(), [&] {
        ASSERT_NO_THROW(c = list_gym::call(short_->conn(), "crm_visit_register", at_lesson));
    });
    const long pages_long = list_gym::pages_read(long_->conn(), [&] {
        ASSERT_NO_THROW(d = list_gym::call(long_->conn(), "crm_visit_register", at_lesson));
    });
    EXPECT_EQ(d, c);
    EXPECT_LE(pages_long, 2 * pages_short + 8) << pages_short << " pages over the short texts";
}

// The list copies hold the first characters of their texts after every kind of write: the forms'
// creations and changes, statements of any kind, an import of the gym data, and a migration.
TEST_F(ListsOverLongTexts, TheListCopiesFollowEveryWrite) {
    const auto& c = long_->conn();
    EXPECT_EQ(crm_fixtures::list_copies(c).size(), 28u);
    EXPECT_EQ(crm_fixtures::wrong_list_copies(c), std::vector<std::string>{});
    list_gym::call(c, "crm_member_update",
                   {{"id", gym_.first}, {"input", {{"firstName", "Anna"}, {"lastName", "Rossi"}}}});
    EXPECT_EQ(
        crm_fixtures::text_of(c, fmt::format("SELECT list_first_name || ' ' || list_last_name "
                                             "FROM members WHERE id = {}",
                                             gym_.first)),
        "Anna Rossi");
    // The whole gym into another database through the import.
    auto doc = crm::backup::crm_export(c);
    ASSERT_TRUE(doc);
    auto other = open("other");
    crm_fixtures::exec(other->conn(), "BEGIN");
    ASSERT_TRUE(crm::backup::crm_import(other->conn(), *doc));
    crm_fixtures::exec(other->conn(), "COMMIT");
    EXPECT_EQ(crm_fixtures::wrong_list_copies(other->conn()), std::vector<std::string>{});
    EXPECT_EQ(crm_fixtures::int_of(other->conn(), "SELECT count(*) FROM members"), MEMBERS);
}

TEST(CutForList, CutsBetweenWholeCharactersAndKeepsShorterTexts) {
    struct Caso {
        std::string testo;
        std::size_t massimo;
        std::string atteso;
    };
    const std::vector<Caso> casi = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"\u00e8\u00e8\u00e8\u00e8", 2, "\u00e8\u00e8"},
        {"a\U0001F600b", 2, "a\U0001F600"},
        {"", 0, ""},
        {"ab", 0, ""},
    };
    for (auto k : casi) {
        crm::cut_for_list(k.testo, k.massimo);
        EXPECT_EQ(k.testo, k.atteso) << k.massimo;
    }
    std::optional<std::string> nessuno;
    crm::cut_for_list(nessuno, 1);
    EXPECT_FALSE(nessuno);
}

}  // namespace
