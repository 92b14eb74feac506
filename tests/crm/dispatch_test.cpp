// The crm command frame on a real database file: name lookup, transactions, the rows that are
// on (export and import), the dates the dispatcher parses and the steps of single rows.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "crm/dispatch.hpp"
#include "crm/migrations.hpp"
#include "fixtures/crm/builders.hpp"
#include "fixtures/limits.hpp"
#include "util/json_testo.hpp"

namespace {

using namespace crm::dispatch;
using crm::Date;
using crm_fixtures::int_of;

// Half an hour before midnight UTC. The tests expect 2025-03-01 as today, so a shift to a time
// zone ahead would show up as the next day.
constexpr std::string_view NOW = "2025-03-01T23:30:00Z";

// Reads the parsed value without a check, so it takes only literals known to be valid dates.
Date day(std::string_view text) {
    return *Date::parse(text);
}

// Gives each test its own database file in its own temporary directory, so imports and rollbacks
// in one test cannot reach another.
class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.path / "bravon.db";
        // The file is filled first and only then opened through the program's own `open_database`,
        // so the tests run on what that function makes of it. A failed opening stops the test
        // here, before `store_` is read.
        crm_fixtures::make_db(path_, 6);
        auto s = crm::open_database(path_);
        ASSERT_TRUE(s) << s.error().message();
        store_.emplace(std::move(*s));
    }
    const Connection& conn() const { return store_->conn(); }
    // A snapshot of all exported data. Tests take it before and after a call and compare the two
    // to show that nothing changed. If the export itself fails, the failure is recorded and null
    // comes back.
    Json exported() {
        auto r = dispatch(conn(), "crm_export", Json::object(), NOW);
        EXPECT_TRUE(r) << r.error().message;
        return r ? util::json_testo::valore(*r) : Json();
    }
    std::int64_t members() const { return int_of(conn(), "SELECT count(*) FROM members"); }

    // Members are destroyed in reverse order, so the store closes its file before the directory
    // that holds it goes away.
    crm_fixtures::TempDir dir_;
    std::filesystem::path path_;
    std::optional<store::Store> store_;
};

TEST(CommandListsTest, FortySevenWritingAndThirtySixReadingNamesApart) {
    // A set drops repeats: 47 and 36 names give 83 only if no name stands twice, within a list or
    // across the two.
    std::set<std::string_view> all(WRITE_COMMANDS.begin(), WRITE_COMMANDS.end());
    all.insert(READ_COMMANDS.begin(), READ_COMMANDS.end());
    EXPECT_EQ(WRITE_COMMANDS.size(), 47u);
    EXPECT_EQ(READ_COMMANDS.size(), 36u);
    EXPECT_EQ(all.size(), 83u);
    for (auto name : all) EXPECT_TRUE(name.starts_with("crm_")) << name;
    EXPECT_EQ(WRITE_COMMANDS.front(), "crm_member_create");
    // Names at fixed positions, beside the first and last, catch a list that was reordered while
    // its size stayed the same.
    EXPECT_EQ(WRITE_COMMANDS[41], "crm_import");
    EXPECT_EQ(WRITE_COMMANDS.back(), "crm_subscription_correct");
    EXPECT_EQ(READ_COMMANDS.front(), "crm_report_monthly");
    EXPECT_EQ(READ_COMMANDS[25], "crm_export");
    EXPECT_EQ(READ_COMMANDS[31], "crm_devices_list");
    EXPECT_EQ(READ_COMMANDS.back(), "crm_course_get");
}

TEST_F(DispatchTest, NamesOutsideTheListsAreUnknownAndTouchNothing) {
    const Json before = exported();
    // The length is given because a plain literal would end at the NUL: ten letters plus the NUL
    // make 11. The name must not pass as `crm_export`.
    const std::string with_nul("crm_export\0", 11);
    // Near misses of real names: other case, a trailing space or newline, an embedded NUL, and
    // nothing at all. Names are matched byte for byte, without trimming or folding.
    for (std::string_view name :
         {std::string_view("crm_Member_get"), std::string_view("crm_member_get "),
          std::string_view(""), std::string_view("crm_member_get\n"), std::string_view(with_nul),
          std::string_view("CRM_IMPORT")}) {
        auto r = dispatch(conn(), name, Json::parse(R"({"data":{"version":4,"tables":{}}})"), NOW);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().code, "crm/unknown-command");
        // The name comes back in the message as it was given, with its newline or NUL.
        EXPECT_EQ(r.error().message, "operazione sconosciuta: " + std::string(name));
        EXPECT_FALSE(conn().in_transaction());
    }
    EXPECT_EQ(exported(), before);
}

// Every listed name either has its row, and then reads its record first (null fits no record),
// or answers unknown-command before reading anything: never a silent success.
TEST_F(DispatchTest, ListedNamesReadTheirRecordOrAreNotOnYet) {
    // These commands take no arguments into account, so null does not make them fail on reading;
    // the loop asks nothing of their result beyond a closed transaction.
    const std::set<std::string_view> ignore_args = {"crm_plan_list",    "crm_settings_get",
                                                    "crm_devices_list", "crm_export",
                                                    "crm_gym_counts",   "crm_unread_values"};
    const Json before = exported();
    std::vector<std::string_view> on;
    // The two lists differ in length, so the loop goes over pointers to their first elements and
    // finds the matching size by comparing the pointer.
    for (const auto* list : {&WRITE_COMMANDS[0], &READ_COMMANDS[0]}) {
        const std::size_t n =
            list == &WRITE_COMMANDS[0] ? WRITE_COMMANDS.size() : READ_COMMANDS.size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto name = list[i];
            auto r = dispatch(conn(), name, Json(nullptr), NOW);
            EXPECT_FALSE(conn().in_transaction()) << name;
            // A name without a row is accepted as long as it says so in the usual words. It is
            // left out of `on`.
            if (!r && r.error().code == "crm/unknown-command") {
                EXPECT_EQ(r.error().message, "operazione sconosciuta: " + std::string(name));
                continue;
            }
            on.push_back(name);
            if (ignore_args.contains(name)) continue;
            ASSERT_FALSE(r) << name;
            EXPECT_EQ(r.error().code, "crm/invalid-input") << name;
            // Only the start of the message is compared, because the name of the expected record
            // differs from command to command.
            EXPECT_TRUE(r.error().message.starts_with(
                "argomenti non validi: invalid type: unit value, expected struct "))
                << r.error().message;
        }
    }
    // Without these two checks the loop would also pass if no command at all had a row.
    EXPECT_TRUE(std::ranges::find(on, "crm_export") != on.end());
    EXPECT_TRUE(std::ranges::find(on, "crm_import") != on.end());
    EXPECT_EQ(exported(), before);
}

TEST_F(DispatchTest, ExportIgnoresItsArguments) {
    const Json doc = exported();
    EXPECT_EQ(doc["version"], 4);
    EXPECT_EQ(doc["tables"]["members"].size(), 3u);
    // An object, an array, null and a plain string all give the same document: the export does not
    // look at the type of its arguments either.
    for (const char* args : {R"({"x":1})", "[1,2]", "null", R"("crm")"}) {
        auto r = dispatch(conn(), "crm_export", Json::parse(args), NOW);
        ASSERT_TRUE(r) << args;
        EXPECT_EQ(util::json_testo::valore(*r), doc);
    }
}

TEST_F(DispatchTest, ImportReplacesTheDataAndAnswersNull) {
    Json doc = exported();
    // A copy of an existing member, with a new id and no tax code so that it does not repeat those
    // of the original.
    Json added = doc["tables"]["members"][0];
    added["id"] = 10;
    added["tax_code"] = nullptr;
    doc["tables"]["members"].push_back(added);
    // Changing a row that exists shows that the import replaces rows and does not just add the
    // missing ones.
    doc["tables"]["members"][0]["first_name"] = "Annalisa";
    auto r = dispatch(conn(), "crm_import", Json{{"data", doc}}, NOW);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->is_null());
    EXPECT_FALSE(conn().in_transaction());
    // The new export must equal the imported document in full, which covers the edited name, the
    // added row and the tables left alone.
    EXPECT_EQ(exported(), doc);
    EXPECT_EQ(members(), 4);
}

TEST_F(DispatchTest, FailingImportLeavesTheOldRows) {
    const Json before = exported();
    struct Bad {
        Json args;
        const char* code;
        const char* message;
    };
    Json orphan = before;  // a booking of a member the document lacks, found at the very end
    Json booking = orphan["tables"]["crm_bookings"][0];
    // The booking gets an unused id and points to member 99, who is not in the document. The
    // message then names the table and column, the row's id 50 and the missing target 99.
    booking["id"] = 50;
    booking["member_id"] = 99;
    orphan["tables"]["crm_bookings"].push_back(booking);
    // Besides the orphan: a version given as the text "4" instead of a number, an object without
    // `data`, and an empty array, since a record may also be written as an array of its members in
    // order.
    const Bad cases[] = {
        {Json{{"data", orphan}}, "crm/invalid-input",
         "riferimento senza destinazione in crm_bookings.member_id (id 50): 99"},
        {Json{{"data", Json{{"version", "4"}, {"tables", Json::object()}}}}, "crm/invalid-input",
         "versione del backup CRM sconosciuta"},
        {Json::object(), "crm/invalid-input", "argomenti non validi: missing field `data`"},
        {Json::array(), "crm/invalid-input",
         "argomenti non validi: invalid length 0, expected struct Import with 1 element"},
    };
    for (const auto& c : cases) {
        auto r = dispatch(conn(), "crm_import", c.args, NOW);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_FALSE(conn().in_transaction());
        // The orphan is found after rows have already been written, so equality here proves the
        // rollback and not just an early refusal.
        EXPECT_EQ(exported(), before) << c.message;
    }
}

TEST_F(DispatchTest, WritingUnderAnOpenTransactionJoinsIt) {
    // The test owns this transaction, so the dispatcher must neither commit it nor roll it back.
    ASSERT_TRUE(conn().exec("BEGIN"));
    Json empty = exported();
    // Empties the tables in the exported document but keeps the settings rows as they are.
    for (auto& [name, rows] : empty["tables"].items())
        if (name != "crm_settings") rows = Json::array();
    auto r = dispatch(conn(), "crm_import", Json{{"data", empty}}, NOW);
    ASSERT_TRUE(r) << r.error().message;
    // Neither begun (BEGIN would have failed inside a transaction) nor committed.
    EXPECT_TRUE(conn().in_transaction());
    // The import is visible on the same connection before any commit. The rollback below then
    // brings the three members back.
    EXPECT_EQ(members(), 0);
    ASSERT_TRUE(conn().exec("ROLLBACK"));
    EXPECT_EQ(members(), 3);

    // A failure inside the caller's transaction is handed back; the owner rolls back.
    ASSERT_TRUE(conn().exec("BEGIN"));
    // An unknown version makes the import fail, and the transaction is still open afterwards:
    // ending it stays with whoever began it.
    auto bad = dispatch(conn(), "crm_import", Json{{"data", Json{{"version", 9}}}}, NOW);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(conn().in_transaction());
    ASSERT_TRUE(conn().exec("ROLLBACK"));
}

// `depth` arrays, or objects under the member "a", around 1; the parser does not recurse (nor
// does anything before the dispatcher's own check: the value is of the arguments' type).
Args nested(std::size_t depth, bool objects) {
    // The text is built flat, without nesting calls: depth 2 gives [[1]] or {"a":{"a":1}}.
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += objects ? '}' : ']';
    return Args::parse(text);
}

TEST_F(DispatchTest, ArgumentsNestedAMillionLevelsAreInvalidInputAndChangeNothing) {
    const auto before = members();
    for (bool objects : {false, true}) {
        // Every row on arrays; objects (slower to build) on one.
        const std::vector<const char*> cmds =
            objects ? std::vector<const char*>{"crm_member_get"}
                    : std::vector<const char*>{"crm_member_get", "crm_plan_list",
                                               "crm_member_create", "crm_import"};
        for (const char* cmd : cmds) {
            // Built anew for each command, because the call takes the value over by move.
            Args deep = nested(qvtest::DEEP_LEVELS, objects);
            auto r = dispatch(conn(), cmd, std::move(deep), NOW);
            ASSERT_FALSE(r) << cmd;
            EXPECT_EQ(r.error().code, "crm/invalid-input") << cmd;
            EXPECT_EQ(r.error().message, "argomenti non validi: nesting deeper than 512 levels");
        }
        // Deep below a member the record does not list: refused the same way, before reading.
        Args args = Args::object();
        // The id is valid, so only the depth under `x` can be the reason for the refusal.
        args["id"] = 1;
        args["x"] = nested(qvtest::DEEP_LEVELS, objects);
        auto r = dispatch(conn(), "crm_member_get", std::move(args), NOW);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "crm/invalid-input");
    }
    EXPECT_EQ(members(), before);
    // An unknown member nested within the bound is skipped as before.
    Json args = Json::object();
    // 511 levels under `x` plus the outer object make exactly 512, the deepest nesting accepted.
    args["x"] = nested(511, true);
    EXPECT_TRUE(dispatch(conn(), "crm_plan_list", std::move(args), NOW));
}

TEST(TodayOrTest, GivenDayOrTheDatePartOfNow) {
    // Either `day` or `message` is set: a day means success, a message means the expected refusal.
    struct Case {
        std::optional<std::string> today;
        std::string now;
        std::optional<std::string> day;
        const char* message;
    };
    // Without a given day, the first ten bytes of the instant are parsed, so a bare date works as
    // well. A given day is used as it stands: if it is wrong or empty the call fails and does not
    // fall back to the instant.
    const Case cases[] = {
        {std::nullopt, "2025-03-01T23:30:00Z", "2025-03-01", nullptr},
        {std::nullopt, "2025-03-01", "2025-03-01", nullptr},
        {std::nullopt, "2025-3-1", std::nullopt, "data non valida in today: «2025-3-1»"},
        {std::nullopt, "", std::nullopt, "data non valida in today: «»"},
        // Cutting at byte 10 would split a character: the whole instant is parsed.
        {std::nullopt, "2025-03-0\xc3\xa9", std::nullopt,
         "data non valida in today: «2025-03-0\xc3\xa9»"},
        {"2025-02-28", "2025-03-01T23:30:00Z", "2025-02-28", nullptr},
        {"2025-02-30", "2025-03-01T23:30:00Z", std::nullopt,
         "data non valida in today: «2025-02-30»"},
        {"", "2025-03-01T23:30:00Z", std::nullopt, "data non valida in today: «»"},
    };
    for (const auto& c : cases) {
        auto r = today_or(c.today, c.now);
        if (c.day) {
            ASSERT_TRUE(r) << c.now;
            EXPECT_EQ(*r, day(*c.day));
        } else {
            ASSERT_FALSE(r) << c.now;
            EXPECT_EQ(r.error().code, "crm/invalid-date");
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

TEST(DispatcherDatesTest, FromThenToThenToday) {
    // All the checks stop at the first bad date, in the order from, to, today. Two are wrong here
    // and only `from` is reported.
    auto both_bad = range_dates({"2025-13-01", "nope", "2025-01-01"});
    ASSERT_FALSE(both_bad);
    EXPECT_EQ(both_bad.error().code, "crm/invalid-date");
    EXPECT_EQ(both_bad.error().message, "data non valida in from: «2025-13-01»");
    EXPECT_EQ(range_dates({"2025-01-01", "nope", "bad"}).error().message,
              "data non valida in to: «nope»");
    EXPECT_EQ(range_dates({"2025-01-01", "2025-01-31", "bad"}).error().message,
              "data non valida in today: «bad»");
    auto ok = range_dates({"2025-01-01", "2025-01-31", "2025-01-15"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->from, day("2025-01-01"));
    EXPECT_EQ(ok->to, day("2025-01-31"));
    EXPECT_EQ(ok->today, day("2025-01-15"));

    // crm_visits_day: the record is read first, then its date parsed under its own name.
    auto visits_day = args<DateArg>(Json::parse(R"({"date":"01/03/2025"})"));
    ASSERT_TRUE(visits_day);
    EXPECT_EQ(day_date(*visits_day).error().message, "data non valida in date: «01/03/2025»");
    // A leading space is not trimmed, and the message shows the text with it.
    EXPECT_EQ(today_date(" 2025-01-01").error().message, "data non valida in today: « 2025-01-01»");
}

TEST(VisitKeyTest, ExactlyOneOfMemberIdCodeAndPin) {
    // An empty `kind` means that the key must be refused.
    struct Case {
        const char* args;
        std::optional<VisitKey::Kind> kind;
    };
    // A null counts as absent, so the fourth case has no key at all and fails like the second. The
    // array form gives the members by position: memberId, code, pin, source, at. In the last case
    // two nulls therefore leave the PIN as the only key.
    const Case cases[] = {
        {R"({"memberId":7,"pin":"123456","source":"reception","at":"x"})", std::nullopt},
        {R"({"source":"reception","at":"x"})", std::nullopt},
        {R"({"memberId":7,"code":"C","pin":"1","source":"qr","at":"x"})", std::nullopt},
        {R"({"memberId":null,"code":null,"pin":null,"source":"qr","at":"x"})", std::nullopt},
        {R"({"memberId":7,"source":"reception","at":"x"})", VisitKey::Kind::Member},
        {R"({"code":"qvb1:ABC","source":"qr","at":"x"})", VisitKey::Kind::Code},
        {R"([null,null,"123456","reception","x"])", VisitKey::Kind::Pin},
    };
    for (const auto& c : cases) {
        // Reading the record succeeds in all the cases, even with `x` as the instant; the refusal
        // comes from `visit_key` alone.
        auto rec = args<VisitArg>(Json::parse(c.args));
        ASSERT_TRUE(rec) << c.args;
        auto key = visit_key(*rec);
        if (!c.kind) {
            ASSERT_FALSE(key) << c.args;
            EXPECT_EQ(key.error().code, "crm/invalid-input");
            EXPECT_EQ(key.error().message, "serve uno solo fra memberId, code e pin");
            continue;
        }
        ASSERT_TRUE(key) << c.args;
        EXPECT_EQ(key->kind, *c.kind);
    }
    // The kind decides where the value lands: a code in `key`, a member in `member_id`.
    auto code = args<VisitArg>(Json::parse(R"({"code":"qvb1:ABC","source":"qr","at":"x"})"));
    EXPECT_EQ(visit_key(*code)->key, "qvb1:ABC");
    auto member = args<VisitArg>(Json::parse(R"({"memberId":7,"source":"qr","at":"x"})"));
    EXPECT_EQ(visit_key(*member)->member_id, 7);
}

// crm_member_archive's steps, run the way dispatch runs a writing row: inside store::transazione.
// The answer is the member followed by the members of what the cancelling reported.
struct ArchivedMember {
    std::int64_t id;
    std::string archived_at;
};
// The JSON library finds this function by the argument's type. The ordered form keeps `id` before
// `archivedAt`, which the text comparison in the test below depends on.
void to_json(nlohmann::ordered_json& j, const ArchivedMember& m) {
    j = nlohmann::ordered_json{{"id", m.id}, {"archivedAt", m.archived_at}};
}
struct CancelReport {
    std::int64_t cancelled;
};
// Must give an object, since its members are appended to those of the archived member.
void to_json(nlohmann::ordered_json& j, const CancelReport& r) {
    j = nlohmann::ordered_json{{"cancelledBookings", r.cancelled}};
}

TEST_F(DispatchTest, ArchiveThenDayThenCancelUndoneTogether) {
    // Records which steps ran and in what order; it also shows the day the cancelling received.
    std::vector<std::string> calls;
    auto archive = [&](const Connection& c, std::int64_t id,
                       std::string_view now) -> crm::Result<ArchivedMember> {
        // This step makes a real update, so the rollback can be checked in the database. The
        // cancelling step below only records its call.
        calls.push_back("archive");
        if (auto r =
                c.run("UPDATE members SET archived_at = ?1 WHERE id = ?2", {std::string(now), id});
            !r)
            return std::unexpected(crm::CrmError(r.error()));
        return ArchivedMember{id, std::string(now)};
    };
    auto run_archive = [&](const char* args_text, bool cancel_fails) {
        // Cleared at the start of each run, so the expected lists hold the calls of one run only.
        calls.clear();
        auto cancel = [&](const Connection&, std::int64_t, Date today,
                          std::string_view) -> crm::Result<CancelReport> {
            calls.push_back("cancel " + today.to_string());
            if (cancel_fails) return std::unexpected(crm::CrmError::invalid_input("no"));
            return CancelReport{2};
        };
        // An error returned from inside makes the wrapper roll back, which is what undoes the
        // archiving when a later step fails.
        return store::transazione(conn(), [&](const Connection& c) -> crm::Result<Json> {
            auto rec = args<IdMaybeToday>(Json::parse(args_text));
            if (!rec) return std::unexpected(rec.error());
            return archive_member(c, *rec, NOW, archive, cancel);
        });
    };
    const auto archived = [&] {
        return int_of(conn(),
                      "SELECT count(*) FROM members WHERE id = 1 AND archived_at IS NOT NULL");
    };

    // The day is parsed after the archiving and before the cancelling. A bad day therefore leaves
    // only `archive` in the list, and the update already made must be gone again.
    auto bad_day = run_archive(R"({"id":1,"today":"2025-3-1"})", false);
    ASSERT_FALSE(bad_day);
    EXPECT_EQ(bad_day.error().message, "data non valida in today: «2025-3-1»");
    EXPECT_EQ(calls, std::vector<std::string>{"archive"});
    EXPECT_EQ(archived(), 0);

    // No day is given, so the cancelling gets the date part of NOW. It fails, and the archiving is
    // undone with it.
    ASSERT_FALSE(run_archive(R"({"id":1})", true));
    EXPECT_EQ(calls, (std::vector<std::string>{"archive", "cancel 2025-03-01"}));
    EXPECT_EQ(archived(), 0);

    auto ok = run_archive(R"({"id":1,"today":"2025-03-02"})", false);
    ASSERT_TRUE(ok);
    // The given day goes to the cancelling only: `archivedAt` is still NOW, a day earlier. Both
    // parts of the answer form one flat object, with the member first.
    EXPECT_EQ(ok->dump(),
              R"({"id":1,"archivedAt":")" + std::string(NOW) + R"(","cancelledBookings":2})");
    EXPECT_EQ(calls, (std::vector<std::string>{"archive", "cancel 2025-03-02"}));
    EXPECT_EQ(archived(), 1);
}

TEST(ResultShapingTest, ReasonsOutAndReply) {
    EXPECT_EQ(reasons({}).dump(), R"({"reasons":[]})");
    EXPECT_EQ(reasons({"a", "b"}).dump(), R"({"reasons":["a","b"]})");
    // An empty optional becomes null, and a list becomes an array.
    EXPECT_EQ(*out(std::optional<std::string>{}), Json(nullptr));
    EXPECT_EQ(*out(std::vector<std::int64_t>{1, 2}), Json::parse("[1,2]"));
    // A success without a value also answers null; an error passes through with its code
    // unchanged.
    EXPECT_EQ(*reply(crm::Result<void>{}), Json(nullptr));
    auto failed = reply(crm::Result<int>(std::unexpected(crm::CrmError("crm/x", "m"))));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "crm/x");
    EXPECT_EQ(VISITS_LIMIT, 20);
    EXPECT_EQ(DEVICES_KIND, "tablet");
}

}  // namespace
