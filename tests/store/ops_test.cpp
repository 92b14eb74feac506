/*
 * Reads keys and transaction operations from JSON and checks the result, or the exact wording of
 * the refusal. Two entry points are held to the same messages: one takes a parsed value, the other
 * raw text, optionally with the name of the member that holds the list. Accepted operations are
 * also written back to JSON and read again. The tests share no state and can run in any order.
 */
#include "store/ops.hpp"
#include "fixtures/limits.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using store::ops::Key;
using store::ops::read_key;
using store::ops::read_tx_ops;
using store::ops::read_tx_ops_text;
using store::ops::TxOp;

// Given for a key that is neither a string nor an integer in the signed 64-bit range. A bad key
// inside a key list or a delete operation yields this same text, with no position added.
constexpr const char* REFUSED = "data did not match any variant of untagged enum Key";

TEST(KeyReader, IntegersAndStringsOnly) {
    struct Accepted {
        const char* text;
        Key key;
    } accepted[] = {
        {"5", Key(5)},
        {"-5", Key(-5)},
        {"\"5\"", Key("5")},
        {"\"\"", Key("")},
        {"0", Key(0)},
        {"9223372036854775807", Key(INT64_MAX)},
        {"-9223372036854775808", Key(INT64_MIN)},
    };
    // The dump is compared as well as the key, so that 5 and "5" are seen to stay apart: the
    // string keeps its quotes on the way out, the integer has none.
    for (const auto& a : accepted) {
        auto k = read_key(json::parse(a.text));
        ASSERT_TRUE(k) << a.text;
        EXPECT_EQ(*k, a.key) << a.text;
        EXPECT_EQ(k->to_json().dump(), a.text);  // written back the same way
    }
    // What counts is the type the parser gave the number, not its value: 5.0 and 1e2 are whole but
    // parse as floats. 9223372036854775808 is one past INT64_MAX and parses as unsigned; the
    // numbers beyond the 64-bit ranges become floats.
    for (const char* text : {"5.0", "1e2", "3.0", "9223372036854775808", "-9223372036854775809",
                             "18446744073709551616", "true", "false", "null", "[1]", "{}"}) {
        auto k = read_key(json::parse(text));
        ASSERT_FALSE(k) << text;
        EXPECT_EQ(k.error(), REFUSED) << text;
    }
    EXPECT_TRUE(Key(7).is_int());
    // std::get throws on another alternative, so this also shows that a string of digits is bound
    // as text and not turned into a number.
    EXPECT_EQ(std::get<std::string>(Key("7").to_sql()), "7");

    auto query = store::ops::read_keys(json::parse(R"([1, "a"])"));
    ASSERT_TRUE(query);
    EXPECT_EQ(*query, (std::vector<Key>{Key(1), Key("a")}));
    // One bad element refuses the list: the valid 1 before 1.5 is not handed back.
    auto bad = store::ops::read_keys(json::parse(R"([1, 1.5])"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), REFUSED);
}

TEST(TxOpReader, TaggedAndCompactForms) {
    // The compact form holds the tag first and the variant's single field second. In the tagged
    // form the order of members is free, and members the variant has no use for are dropped.
    auto ops = read_tx_ops(json::parse(R"([
        {"op": "put", "doc": {"key": "a"}, "extra": 1, "key": "ignored"},
        {"key": -3, "op": "delete", "doc": "ignored"},
        ["put", [1, 2]],
        ["delete", "k"]
    ])"));
    ASSERT_TRUE(ops) << ops.error();
    // The document [1, 2] passes although it is not an object: this reader does not judge what a
    // put carries.
    EXPECT_EQ(*ops, (std::vector<TxOp>{TxOp::put(json{{"key", "a"}}), TxOp::del(-3),
                                       TxOp::put(json::array({1, 2})), TxOp::del("k")}));
    EXPECT_EQ(json((*ops)[0]).dump(), R"({"doc":{"key":"a"},"op":"put"})");
    EXPECT_EQ(json((*ops)[1]).dump(), R"({"key":-3,"op":"delete"})");
    // The written form reads back.
    json written = json::array();
    for (const auto& op : *ops) written.push_back(op);
    EXPECT_EQ(*read_tx_ops(written), *ops);
}

// The first case puts a valid operation before the bad one, and still only an error comes back. In
// the compact cases the reported length leaves out the tag, so ["put"] has length 0 and ["delete",
// 1, 2] has length 2.
TEST(TxOpReader, RefusesTheWholeList) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"([{"op":"put","doc":1},{"op":"replace","doc":1}])",
         "unknown variant `replace`, expected `put` or `delete`"},
        {R"([{"doc":{"key":"a"}}])", "missing field `op`"},
        {R"([{"op":"put"}])", "missing field `doc`"},
        {R"([{"op":"delete","doc":1}])", "missing field `key`"},
        {R"([{"op":"delete","key":1.5}])", REFUSED},
        {R"([{"op":"delete","key":null}])", REFUSED},
        {R"([{"op":1,"doc":1}])", "invalid type: integer `1`, expected variant identifier"},
        {R"([5])", "invalid type: integer `5`, expected internally tagged enum TxOp"},
        {R"(["put"])", "invalid type: string \"put\", expected internally tagged enum TxOp"},
        {R"([["put"]])", "invalid length 0, expected struct variant TxOp::Put with 1 element"},
        {R"([["delete", 1, 2]])",
         "invalid length 2, expected struct variant TxOp::Delete with 1 element"},
        {R"([[]])", "invalid length 0, expected internally tagged enum TxOp"},
        {R"({"op":"put","doc":1})", "invalid type: map, expected a sequence"},
        // Only the text form can see a member given twice; the parsed form kept the last one.
        {R"([{"op":"put","doc":1},{"op":"put","op":"delete","key":1}])", "duplicate field `op`"},
        {R"([{"op":"put","doc":1,"doc":2}])", "duplicate field `doc`"},
        {R"([{"op":"delete","key":1,"key":2}])", "duplicate field `key`"},
        {R"([{"op":"put")", nullptr},  // not JSON: the parser's own message
    };
    for (const auto& c : cases) {
        auto from_text = read_tx_ops_text(c.text);
        ASSERT_FALSE(from_text) << c.text;
        if (c.message)
            EXPECT_EQ(from_text.error(), c.message) << c.text;
        else
            EXPECT_NE(from_text.error().find("parse error"), std::string::npos)
                << from_text.error();
    }
}

// A value the reader quotes is quoted up to the bound of a quoted value.
TEST(TxOpReader, LongValuesAreQuotedCut) {
    const std::string lungo(100'000, 'v');
    // The expected cut comes from the shared helper instead of a copied length, so these checks do
    // not depend on the bound's exact value.
    const std::string citato = util::citazione(lungo);
    EXPECT_EQ(read_tx_ops(json::array({{{"op", lungo}, {"doc", 1}}})).error(),
              "unknown variant `" + citato + "`, expected `put` or `delete`");
    EXPECT_EQ(read_tx_ops(json::array({lungo})).error(),
              "invalid type: string \"" + citato + "\", expected internally tagged enum TxOp");
    EXPECT_EQ(read_tx_ops_text(json::array({{{"op", lungo}, {"doc", 1}}}).dump()).error(),
              "unknown variant `" + citato + "`, expected `put` or `delete`");
}

TEST(TxOpReader, TextFormKeepsWhatIsNotAnOperationField) {
    // Duplicates inside a document, of ignored members, or of a field the variant does not have,
    // are not refused; the last value wins as with the default reader.
    auto ops = read_tx_ops_text(
        R"([{"op":"put","doc":{"key":"a","v":1,"v":2},"x":1,"x":2,"key":1,"key":2},
            {"op":"delete","key":"a","doc":1,"doc":2}])");
    ASSERT_TRUE(ops) << ops.error();
    EXPECT_EQ(*ops, (std::vector<TxOp>{TxOp::put(json{{"key", "a"}, {"v", 2}}), TxOp::del("a")}));

    // The operations under a member of the arguments object.
    auto args = read_tx_ops_text(
        R"({"store":"entries","ops":[{"op":"delete","key":7}],"other":[{"op":1,"op":2}]})", "ops");
    // Only the named member is read as operations: the list under "other" holds an op of 1, which
    // would be refused if it were read.
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(*args, std::vector<TxOp>{TxOp::del(7)});
    auto dup = read_tx_ops_text(R"({"ops":[{"op":"delete","key":1,"key":1}]})", "ops");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate field `key`");
    // The named member follows the same rules as an operation's fields: given twice or absent, it
    // is an error, while an empty list is valid.
    EXPECT_EQ(read_tx_ops_text(R"({"ops":[],"ops":[]})", "ops").error(), "duplicate field `ops`");
    EXPECT_EQ(read_tx_ops_text(R"({"store":"entries"})", "ops").error(), "missing field `ops`");
    EXPECT_TRUE(read_tx_ops_text("[]")->empty());
}

// `depth` arrays, or objects under the member "a", around 1.
std::string nested_text(std::size_t depth, bool objects) {
    // A depth of 2 gives [[1]] or {"a":{"a":1}}. Loops build it, so the depth costs no call stack.
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
    out += "1";
    for (std::size_t i = 0; i < depth; ++i) out += objects ? '}' : ']';
    return out;
}

TEST(TxOpReader, DocumentsPastTheBoundAreRefusedInBothForms) {
    for (bool objects : {false, true}) {
        const std::string deep = nested_text(qvtest::DEEP_LEVELS, objects);
        std::vector<std::string> texts{R"([{"op":"put","doc":)" + deep + "}]"};
        if (!objects) texts.push_back(R"([["put",)" + deep + "]]");
        for (const std::string& text : texts) {
            auto from_text = read_tx_ops_text(text);
            ASSERT_FALSE(from_text);
            EXPECT_EQ(from_text.error(), "nesting deeper than 512 levels");
            // Parsing succeeds at this depth, so the refusal has to come from the operation reader
            // itself.
            auto from_value = read_tx_ops(json::parse(text));
            ASSERT_FALSE(from_value);
            EXPECT_EQ(from_value.error(), "nesting deeper than 512 levels");
        }
    }
    // 512 levels are a document; 513 are not.
    auto at = read_tx_ops_text(R"([{"op":"put","doc":)" + nested_text(512, true) + "}]");
    // Only the document's own levels count. The list and the operation around it add two more, so
    // this text is 514 levels deep in total and still passes.
    ASSERT_TRUE(at) << at.error();
    EXPECT_FALSE(read_tx_ops_text(R"([{"op":"put","doc":)" + nested_text(513, true) + "}]"));
}

}  // namespace
