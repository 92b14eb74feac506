/*
 * Checks that depth counts how far arrays and objects nest in a parsed value, and that within
 * accepts MAX_DEPTH levels but not one more.
 */
#include "util/json_depth.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/limits.hpp"

namespace {

using nlohmann::json;
using util::json_depth::depth;
using util::json_depth::MAX_DEPTH;
using util::json_depth::within;

TEST(JsonDepth, CountsContainersInsideContainers) {
    // Scalars count 0, even a string holding brackets. The deepest branch decides, not the sum:
    // [[],[[]]] gives 3 through its second item.
    const std::pair<const char*, std::size_t> cases[] = {
        {"1", 0},
        {"\"[[\"", 0},
        {"[]", 1},
        {"{}", 1},
        {"[1,2]", 1},
        {"[[],[[]]]", 3},
        {R"({"a":{}})", 2},
        {R"([1,{"a":[{}]},2])", 4},
        {R"({"a":[],"b":{"c":[[1]]}})", 4},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(depth(json::parse(text)), expected) << text;
        EXPECT_EQ(depth(nlohmann::ordered_json::parse(text)), expected) << text;
    }
}

TEST(JsonDepth, StopsJustPastTheLimitOnAMillionLevels) {
    std::string text(qvtest::DEEP_LEVELS, '[');
    text.append(qvtest::DEEP_LEVELS, ']');
    const json deep = json::parse(text);
    // Counting ends one past the limit, so a million levels with limit 10 give 11.
    EXPECT_EQ(depth(deep), MAX_DEPTH + 1);
    EXPECT_EQ(depth(deep, 10), 11u);
    EXPECT_FALSE(within(deep));

    std::string at(MAX_DEPTH, '[');
    at.append(MAX_DEPTH, ']');
    EXPECT_TRUE(within(json::parse(at)));
    EXPECT_FALSE(within(json::parse("[" + at + "]")));
}

}  // namespace
