/*
 * Runs small commands through the command table, its dispatcher and its worker threads, and checks
 * the answers. A fixture registers the commands anew for each test; its call() hands a name and
 * JSON arguments to the dispatcher and blocks on a future until the reply callback delivers the
 * Answer. A counter raised inside some bodies shows whether a rejected call got that far. The
 * later tests use the table, the per-type state, the handle slot and the JSON forms of an error
 * directly, without any worker.
 */
#include "commands/table.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>

#include "util/utf8.hpp"

namespace {

using commands::Answer;
using commands::AppHandle;
using commands::CmdError;
using commands::Json;
using commands::Runs;

// The least an AppHandle needs here: emit and restart do nothing, and the state starts empty,
// which the "throws" command depends on.
class App : public AppHandle {
  public:
    void emit(std::string_view, const Json&) override {}
    void restart() override {}
    commands::State& state() override { return state_; }

  private:
    commands::State state_;
};

std::string thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

struct Record {
    std::string zeta;
    int alfa;
};
// nlohmann finds this by argument-dependent lookup when a Record is turned into Json. zeta is
// written first, so a JSON type that sorted its keys would be noticed.
void to_json(Json& j, const Record& r) {
    j = Json{{"zeta", r.zeta}, {"alfa", r.alfa}};
}

class TableTest : public ::testing::Test {
  protected:
    TableTest() {
        // The names listed match the body's parameters after the handle by position, while the
        // parameter types decide what each argument must be.
        table_.add("echo_text", Runs::task, {"text"},
                   [this](AppHandle&, std::string text) -> std::expected<Json, CmdError> {
                       ++bodies_run_;
                       return Json(text);
                   });
        table_.add("pair", Runs::pool, {"id", "flag", "any"},
                   [this](AppHandle&, std::int64_t id, bool flag,
                          Json any) -> std::expected<Json, CmdError> {
                       ++bodies_run_;
                       return Json{{"id", id}, {"flag", flag}, {"any", any}};
                   });
        table_.add("ids", Runs::task, {"ids"},
                   [](AppHandle&, std::vector<std::int64_t> ids) -> std::expected<Json, CmdError> {
                       return Json(ids.size());
                   });
        table_.add("fails", Runs::pool, [](AppHandle&) -> std::expected<void, CmdError> {
            return std::unexpected(CmdError{"db/locked", "database occupato da un altro processo"});
        });
        table_.add("nothing", Runs::task,
                   [](AppHandle&) -> std::expected<void, CmdError> { return {}; });
        table_.add("record", Runs::task, [](AppHandle&) -> std::expected<Record, CmdError> {
            return Record{"z", 1};
        });
        table_.add("where", Runs::pool, [](AppHandle&) -> std::expected<std::string, CmdError> {
            return thread_name();
        });
        table_.add(
            "where_task", Runs::task,
            [](AppHandle&) -> std::expected<std::string, CmdError> { return thread_name(); });
        // Looking up a type that was never registered throws inside the body, on a worker thread;
        // the answer must still arrive, as a rejection.
        table_.add("throws", Runs::pool, [](AppHandle& app) -> std::expected<Json, CmdError> {
            app.state().get<Record>();  // never registered
            return Json();
        });
    }

    // Makes an asynchronous call synchronous. The callback holds the promise by reference, which
    // works because f.get() keeps this frame alive until the answer is set. There is no timeout: a
    // command left unanswered would block the test here.
    Answer call(std::string name, Json args) {
        std::promise<Answer> p;
        auto f = p.get_future();
        dispatcher_.invoke(std::move(name), std::move(args),
                           [&p](Answer a) mutable { p.set_value(std::move(a)); });
        return f.get();
    }

    commands::Table table_;
    App app_;
    commands::Workers workers_;
    // Built from the three members above, so it has to stay declared after them: members are
    // constructed in declaration order and destroyed in reverse.
    commands::Dispatcher dispatcher_{table_, app_, workers_};
    // Atomic because the bodies raise it on worker threads while the test thread reads it.
    std::atomic<int> bodies_run_ = 0;
};

TEST_F(TableTest, ResolvesWithTheBodysResult) {
    // Arguments are found by name: their order does not matter, the unknown "extra" is ignored,
    // and null is a valid value for a parameter of type Json. The order in the answer is the one
    // the body wrote.
    auto a = call("pair", Json{{"flag", true}, {"id", -9}, {"any", nullptr}, {"extra", "x"}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value.dump(), R"({"id":-9,"flag":true,"any":null})");

    a = call("nothing", Json::object());
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());

    // A record keeps its own member order.
    a = call("record", Json::object());
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value.dump(), R"({"zeta":"z","alfa":1})");

    a = call("ids", Json{{"ids", {1, 2, 3}}});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, 3);
}

TEST_F(TableTest, UnknownNamesAreRejectedWithAPlainString) {
    // Names must match exactly: another case, a trailing space, a mere prefix and the empty name
    // are all unknown.
    for (const char* name : {"nope", "Echo_text", "echo_text ", "echo", ""}) {
        auto a = call(name, Json{{"text", "x"}});
        ASSERT_FALSE(a.ok) << name;
        ASSERT_TRUE(a.value.is_string()) << name;
        EXPECT_EQ(a.value.get<std::string>(), std::string("comando sconosciuto: ") + name);
    }
    // A long name is quoted up to the bound of a quoted value.
    const std::string lungo(100'000, 'c');
    EXPECT_EQ(call(lungo, Json::object()).value, "comando sconosciuto: " + util::citazione(lungo));
    EXPECT_EQ(bodies_run_.load(), 0);
}

TEST_F(TableTest, BadArgumentsAreRejectedWithAPlainStringBeforeTheBody) {
    struct Case {
        const char* name;
        Json args;
        std::string want;
    };
    // A null counts as present but of the wrong type, while an array in place of the arguments
    // object makes the argument missing. Integers are not converted from 3.5, true or "12", and
    // 18446744073709551615, which is 2^64 - 1, does not fit the signed 64-bit id.
    const Case cases[] = {
        {"echo_text", Json::object(), "comando echo_text: manca l'argomento obbligatorio «text»"},
        {"echo_text", Json{{"text", nullptr}},
         "comando echo_text: argomento «text» non valido, atteso una stringa"},
        {"echo_text", Json{{"text", 1}},
         "comando echo_text: argomento «text» non valido, atteso una stringa"},
        {"echo_text", Json::array({"x"}),
         "comando echo_text: manca l'argomento obbligatorio «text»"},
        {"pair", Json{{"id", 3.5}, {"flag", true}, {"any", 1}},
         "comando pair: argomento «id» non valido, atteso un intero"},
        {"pair", Json{{"id", true}, {"flag", true}, {"any", 1}},
         "comando pair: argomento «id» non valido, atteso un intero"},
        {"pair", Json{{"id", "12"}, {"flag", true}, {"any", 1}},
         "comando pair: argomento «id» non valido, atteso un intero"},
        {"pair", Json{{"id", 18446744073709551615u}, {"flag", true}, {"any", 1}},
         "comando pair: argomento «id» non valido, atteso un intero"},
        // The first failing argument in table order is the one named.
        {"pair", Json{{"id", 1}, {"flag", "si"}},
         "comando pair: argomento «flag» non valido, "
         "atteso un booleano"},
        {"pair", Json{{"id", 1}, {"flag", false}},
         "comando pair: manca l'argomento obbligatorio «any»"},
        {"ids", Json{{"ids", {1, "2"}}},
         "comando ids: argomento «ids» non valido, atteso un array di elementi di tipo: un "
         "intero"},
    };
    for (const auto& c : cases) {
        auto a = call(c.name, c.args);
        ASSERT_FALSE(a.ok) << c.args.dump();
        ASSERT_TRUE(a.value.is_string()) << a.value.dump();
        EXPECT_EQ(a.value.get<std::string>(), c.want);
    }
    EXPECT_EQ(bodies_run_.load(), 0);
}

TEST_F(TableTest, BodyFailuresRejectWithTheCmdErrorObject) {
    auto a = call("fails", Json::object());
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value.dump(),
              R"({"code":"db/locked","message":"database occupato da un altro processo"})");
    EXPECT_EQ(
        a.envelope_text(),
        R"({"error":{"code":"db/locked","message":"database occupato da un altro processo"}})");
    // An answer keeps its members' order, and a text that is not UTF-8 reaches the page replaced.
    EXPECT_EQ(Answer::resolve(Json{{"z", 1}, {"a", "x\xff"}}).envelope_text(),
              "{\"ok\":{\"z\":1,\"a\":\"x\xEF\xBF\xBD\"}}");

    // The exception from the body becomes a rejection with a code of its own instead of ending the
    // worker or leaving the caller waiting.
    a = call("throws", Json::object());
    ASSERT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_object());
    EXPECT_EQ(a.value["code"], "app/thread");
}

TEST_F(TableTest, PoolAndTaskBodiesRunOnTheirWorkers) {
    auto pool = call("where", Json::object());
    auto task = call("where_task", Json::object());
    ASSERT_TRUE(pool.ok && task.ok);
    // rfind with position 0 can only match at the start, so it is a prefix test; what follows the
    // prefix in the thread name is left open.
    EXPECT_EQ(pool.value.get<std::string>().rfind("qv-bloccante", 0), 0u) << pool.value;
    EXPECT_EQ(task.value.get<std::string>().rfind("qv-comandi", 0), 0u) << task.value;
}

TEST_F(TableTest, ManyConcurrentInvocationsAreEachAnsweredOnce) {
    constexpr int n = 200;
    std::atomic<int> answers = 0;
    std::vector<std::promise<void>> done(n);
    for (int i = 0; i < n; ++i) {
        // Both commands get one set of arguments, which works because each ignores the members it
        // does not name. Half of the 200 calls run as pool commands and half as task commands.
        dispatcher_.invoke(i % 2 ? "pair" : "echo_text",
                           Json{{"id", i}, {"flag", true}, {"any", i}, {"text", "t"}},
                           [&, i](Answer a) mutable {
                               EXPECT_TRUE(a.ok);
                               // Counted before the promise is set, so once every future is ready
                               // the total is complete. A second answer to one call would find its
                               // promise already satisfied and throw.
                               ++answers;
                               done[i].set_value();
                           });
    }
    for (auto& d : done) d.get_future().wait();
    EXPECT_EQ(answers.load(), n);
}

TEST(TableRegistration, RefusesDuplicateNamesAndWrongArity) {
    commands::Table t;
    auto body = [](AppHandle&) -> std::expected<void, CmdError> { return {}; };
    t.add("uno", Runs::task, body);
    EXPECT_THROW(t.add("uno", Runs::pool, body), std::logic_error);
    // One name for a body that takes no argument. Neither refused call leaves a trace: names()
    // still holds just "uno".
    EXPECT_THROW(t.add("due", Runs::task, {"x"}, body), std::logic_error);
    EXPECT_EQ(t.names(), std::vector<std::string>{"uno"});
}

TEST(ManagedState, OneValuePerType) {
    commands::State s;
    EXPECT_TRUE(s.manage(Record{"a", 1}));
    EXPECT_FALSE(s.manage(Record{"b", 2}));
    EXPECT_EQ(s.get<Record>().zeta, "a");
    // find reports an absent type with a null pointer, get with an exception, so find is the one
    // to use when the value is optional.
    EXPECT_EQ(s.find<int>(), nullptr);
    EXPECT_THROW(s.get<int>(), std::logic_error);
}

TEST(AppSlot, KeepsTheFirstHandle) {
    commands::AppSlot slot;
    App a, b;
    EXPECT_EQ(slot.get(), nullptr);
    EXPECT_TRUE(slot.set(&a));
    EXPECT_FALSE(slot.set(&b));
    EXPECT_EQ(slot.get(), &a);
}

TEST(CmdErrorJson, WritesCodeThenMessage) {
    CmdError e{"postazione/solo-principale", "su una postazione questa operazione non c'e'"};
    EXPECT_EQ(
        commands::cmd_error_json(e).dump(),
        R"({"code":"postazione/solo-principale","message":"su una postazione questa operazione non c'e'"})");
    // This JSON type sorts its keys, and code comes before message alphabetically, so both
    // conversions give the same text.
    nlohmann::json sorted = e;
    EXPECT_EQ(sorted.dump(), commands::cmd_error_json(e).dump());
}

TEST(CmdErrorJson, FieldsGoBesideTheTextAndComeBack) {
    CmdError e{"backup/valore", "valore non ammesso",
               nlohmann::json{{"tabella", "crm_visits"}, {"colonna", "at"}, {"riga", 1}}};
    EXPECT_EQ(commands::cmd_error_json(e).dump(),
              R"({"code":"backup/valore","message":"valore non ammesso","dati":)"
              R"({"colonna":"at","riga":1,"tabella":"crm_visits"}})");
    EXPECT_EQ(commands::cmd_error_from_json(commands::cmd_error_json(e)), e);
    nlohmann::json sorted = e;
    EXPECT_EQ(commands::cmd_error_from_json(sorted), e);
    // Fields that are not an object are skipped, as unknown members are.
    const CmdError plain{"db/io", "errore"};
    EXPECT_EQ(commands::cmd_error_from_json(
                  nlohmann::json::parse(R"({"code":"db/io","message":"errore","dati":[1]})")),
              plain);
}

TEST(CmdErrorJson, ReadsObjectsAndPairs) {
    const CmdError want{"db/io", "errore"};
    // An error may be an object with its members in any order and unknown ones skipped, or an
    // array of exactly code and message. Each text is parsed into both JSON types, since the
    // reader accepts either.
    const char* good[] = {
        R"({"code":"db/io","message":"errore"})",
        R"({"message":"errore","code":"db/io","altro":[1,{"x":null}]})",
        R"({"code":"x","message":"errore","code":"db/io"})",  // the last of a repeated member
        R"(["db/io","errore"])",
    };
    for (const char* text : good) {
        EXPECT_EQ(commands::cmd_error_from_json(nlohmann::json::parse(text)), want) << text;
        EXPECT_EQ(commands::cmd_error_from_json(Json::parse(text)), want) << text;
    }
    struct Bad {
        const char* text;
        const char* error;
    };
    // The error text tells what kept the value from being read: an absent member, a wrong type or
    // a wrong array length.
    const Bad bad[] = {
        {R"({"code":"db/io"})", "missing field `message`"},
        {R"({"message":"m"})", "missing field `code`"},
        {R"({"code":1,"message":"m"})", "invalid type: number, expected a string"},
        {R"([])", "invalid length 0, expected struct CmdError with 2 elements"},
        {R"(["db/io"])", "invalid length 1, expected struct CmdError with 2 elements"},
        {R"(["a","b","c"])", "invalid length 3, expected struct CmdError with 2 elements"},
        {R"(["a",null])", "invalid type: null, expected a string"},
        {R"("db/io")", "invalid type: string, expected struct CmdError"},
        {R"(null)", "invalid type: null, expected struct CmdError"},
    };
    for (const auto& b : bad) {
        auto r = commands::cmd_error_from_json(Json::parse(b.text));
        ASSERT_FALSE(r.has_value()) << b.text;
        EXPECT_EQ(r.error(), b.error) << b.text;
    }
}

}  // namespace
