/*
 * Checks a JSON parser that tells its caller about names repeated within one object. The watch
 * callback gets an object's path and decides whether its repeats are reported; found then either
 * returns nullopt, and parsing goes on, or a text that ends it as the error. Both callbacks record
 * paths as strings, so the tests can compare the calls and their order.
 */
#include "util/json_strict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/utf8.hpp"

namespace {

using util::json_strict::Path;
using util::json_strict::Repeats;

// A path written as text: ".key" for a member, "[i]" for an array position.
std::string written(Path p) {
    std::string out;
    for (const auto& s : p) out += s.in_array ? "[" + std::to_string(s.index) + "]" : "." + s.key;
    return out;
}

TEST(JsonStrict, ReportsRepeatsOfWatchedObjectsByPathAndKeepsTheLastValue) {
    std::vector<std::string> watched;
    std::vector<std::string> found;
    const Repeats every{
        .watch =
            [&](Path p) {
                watched.push_back(written(p));
                return true;
            },
        .found = [&](Path p, const std::string& name) -> std::optional<std::string> {
            found.push_back(written(p) + " " + name);
            return std::nullopt;
        }};
    auto v = util::json_strict::parse(
        R"({"a":1,"a":2,"l":[0,{"x":1,"x":2,"x":3},[{"y":1,"y":2}]],"o":{"z":[],"z":{}}})", every);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, nlohmann::json::parse(R"({"a":2,"l":[0,{"x":3},[{"y":2}]],"o":{"z":{}}})"));
    // The root's path is empty, hence the first entry. Arrays are not asked about: .l is absent,
    // and .o.z comes from the second z, the object, not from the first.
    EXPECT_EQ(watched, (std::vector<std::string>{"", ".l[1]", ".l[2][0]", ".o", ".o.z"}));
    // Each occurrence after the first is reported, so three x give two entries.
    EXPECT_EQ(found, (std::vector<std::string>{" a", ".l[1] x", ".l[1] x", ".l[2][0] y", ".o z"}));

    // Objects not watched keep the last value silently.
    const Repeats root_only{
        .watch = [](Path p) { return p.empty(); },
        .found = [](Path, const std::string& name) -> std::optional<std::string> {
            return "again " + name;
        }};
    EXPECT_TRUE(util::json_strict::parse(R"({"o":{"k":1,"k":2}})", root_only));
    // The text breaks after the second k, at "z":}, so getting this error instead of a parse error
    // shows that parsing ended at the repeat.
    EXPECT_EQ(util::json_strict::parse(R"({"o":{},"k":1,"k":2,"z":})", root_only).error(),
              "again k");
}

TEST(JsonStrict, TextThatIsNoJsonAnswersTheParserMessage) {
    const Repeats none{};
    EXPECT_TRUE(util::json_strict::parse("[1,{\"a\":1,\"a\":2}]", none));
    for (const char* bad : {"", "[1,", "{\"a\" 1}", "[] []", "nul"}) {
        auto r = util::json_strict::parse(bad, none);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
    }
}

// The parser's message ends with the token it stopped in, which may be a whole long string of the
// text: it quotes at most the bound of it.
TEST(JsonStrict, TheParserMessageQuotesAtMostTheBoundOfTheTokenItStoppedIn) {
    const std::string lungo(100'000, 'x');
    // A raw control character is not allowed in a JSON string, so the parser stops with the whole
    // long string as its token.
    auto r = util::json_strict::parse("{\"a\":\"" + lungo + "\x01\"}", Repeats{});
    ASSERT_FALSE(r);
    const auto at = r.error().find("; last read: '");
    ASSERT_NE(at, std::string::npos) << r.error().substr(0, 300);
    // The opening quote takes one byte of the bound, which leaves CITAZIONE_MASSIMA - 1 for the x.
    EXPECT_EQ(r.error().substr(at),
              "; last read: '\"" + std::string(util::CITAZIONE_MASSIMA - 1, 'x') + "\u2026'");
    EXPECT_NE(r.error().find("parse error"), std::string::npos);
    // A short token stays whole.
    const auto corto = util::json_strict::parse("[1,xyz]", Repeats{});
    ASSERT_FALSE(corto);
    EXPECT_TRUE(corto.error().ends_with("; last read: '1,x'")) << corto.error();
}

}  // namespace
