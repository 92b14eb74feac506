// Values nested a million levels deep through the real command table, workers, gate and store:
// every data command answers (a refusal naming the argument) and the process lives; values at the
// bound still pass and read back.

#include <gtest/gtest.h>

#include <string>

#include "commands/fixture.hpp"
#include "fixtures/limits.hpp"
#include "util/json_depth.hpp"

namespace {

using qvtest::Answer;
using qvtest::Caller;
using qvtest::Json;

// `depth` arrays, or objects under the member "a", around 1.
std::string nested(std::size_t depth, bool objects) {
    std::string out;
    out.reserve(depth * (objects ? 6 : 2) + 1);
    for (std::size_t i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
    out += "1";
    for (std::size_t i = 0; i < depth; ++i) out += objects ? '}' : ']';
    return out;
}

// Arguments parsed from text (the parser does not recurse), with `deep` put in place of "@".
commands::Args args_with(std::string text, const std::string& deep) {
    text.replace(text.find('@'), 1, deep);
    return commands::Args::parse(text);
}

std::string rejection(const Answer& a) {
    if (a.ok) return "resolved";
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

class DeepArguments : public ::testing::Test {
  protected:
    qvtest::TempDir tmp_;
    Caller caller_{commands::apri_db(false, tmp_ / "bravon.db"), postazioni::Locale{}};
};

TEST_F(DeepArguments, AMillionLevelsAreRefusedAsABadArgumentOfEveryDataCommand) {
    struct Case {
        const char* command;
        const char* args;
        const char* argument;
    };
    const Case cases[] = {
        {"db_put", R"({"store":"meta","doc":{"key":"deep","v":@}})", "doc"},
        {"db_add", R"({"store":"imports","doc":@})", "doc"},
        {"db_tx", R"({"store":"meta","ops":[{"op":"put","doc":{"key":"deep","v":@}}]})", "ops"},
        {"db_tx", R"({"store":"meta","ops":[["put",@]]})", "ops"},
        {"crm", R"({"cmd":"crm_member_get","args":{"id":1,"x":@}})", "args"},
        {"crm", R"({"cmd":"crm_plan_list","args":@})", "args"},
        {"crm", R"({"cmd":"crm_member_create","args":{"input":@}})", "args"},
    };
    for (bool objects : {false, true}) {
        const std::string deep = nested(qvtest::DEEP_LEVELS, objects);
        // Every case on arrays; objects (slower to build) on the first three.
        for (std::size_t i = 0; i < (objects ? 3 : std::size(cases)); ++i) {
            const Case& c = cases[i];
            Answer a = caller_.call(c.command, args_with(c.args, deep));
            const std::string text = rejection(a);
            EXPECT_FALSE(a.ok) << c.command;
            EXPECT_EQ(text.rfind(std::string("comando ") + c.command + ": argomento «" +
                                     c.argument + "» non valido",
                                 0),
                      0u)
                << text;
        }
        // Extra members are not arguments: a deep one beside them is never looked at.
        Answer plain =
            caller_.call("db_get", args_with(R"({"store":"meta","key":"k","x":@})", deep));
        EXPECT_TRUE(plain.ok) << rejection(plain);
    }
    EXPECT_EQ(rejection(caller_.call("db_put", args_with(R"({"store":"meta","doc":@})",
                                                         nested(qvtest::DEEP_LEVELS, false)))),
              "comando db_put: argomento «doc» non valido, atteso un valore JSON annidato al più "
              "512 livelli");
    // Nothing was written.
    EXPECT_TRUE(caller_.call("db_get_all", Json{{"store", "meta"}}).value.empty());
}

TEST_F(DeepArguments, DocumentsAtTheBoundAreStoredAndReadBack) {
    // The document itself is one level, its member "v" holds the rest.
    const std::string inner = nested(util::json_depth::MAX_DEPTH - 1, true);
    Answer put =
        caller_.call("db_put", args_with(R"({"store":"meta","doc":{"key":"d","v":@}})", inner));
    ASSERT_TRUE(put.ok) << rejection(put);
    Answer tx = caller_.call(
        "db_tx",
        args_with(R"({"store":"meta","ops":[{"op":"put","doc":{"key":"t","v":@}}]})", inner));
    ASSERT_TRUE(tx.ok) << rejection(tx);
    for (const char* key : {"d", "t"}) {
        Answer get = caller_.call("db_get", Json{{"store", "meta"}, {"key", key}});
        ASSERT_TRUE(get.ok) << rejection(get);
        EXPECT_EQ(get.value["v"].dump(), inner);
    }
    // One level more is refused.
    Answer over = caller_.call("db_put", args_with(R"({"store":"meta","doc":{"key":"o","v":@}})",
                                                   nested(util::json_depth::MAX_DEPTH, true)));
    EXPECT_FALSE(over.ok);
}

TEST(DeepArgumentsOnASecondary, AreRefusedBeforeAnythingIsForwarded) {
    qvtest::TempDir tmp;
    auto client = std::make_shared<qvtest::RecordingClient>();
    Caller caller(commands::apri_db(true, tmp / "bravon.db"), postazioni::Postazione{client});
    const std::string deep = nested(qvtest::DEEP_LEVELS, false);
    EXPECT_FALSE(
        caller.call("crm", args_with(R"({"cmd":"crm_member_get","args":{"id":1,"x":@}})", deep))
            .ok);
    EXPECT_FALSE(caller.call("db_put", args_with(R"({"store":"meta","doc":@})", deep)).ok);
    EXPECT_TRUE(client->calls().empty());
}

}  // namespace
