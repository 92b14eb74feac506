#include "store/entry_view.hpp"

// Each view of a record against the parsed record's, as the fuzz target holds it.
#define QV_FUZZ_REPLAY
#include "../../fuzz/entry_view_fuzz.cpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using store::entry_view::View;

// The view's two texts: the entry and the columns of its samples.
using Texts = std::pair<std::string, std::string>;
Texts texts(std::string_view record, View view) {
    std::string out = "before:";
    std::string columns = "before:";
    EXPECT_TRUE(store::entry_view::append(record, view, out, columns)) << record;
    EXPECT_TRUE(out.starts_with("before:") && columns.starts_with("before:"));
    return {out.substr(7), columns.substr(7)};
}

const char* const CARDIO =
    R"({"entry":{"hash":"sha256:1","id":"c1","kind":"cardio","payload":{"avgHr":140,)"
    R"("gpsPoints":[{"lat":46.07,"lng":11.12,"ts":1}],"samples":[{"alt":200.5,"dM":0,"hr":120,)"
    R"("t":0},{"dM":14.57,"hr":null,"paceSec":340,"t":5},7,{"x":[1,{"hr":2}]}],"sport":"run"},)"
    R"("startedAt":"2025-06-01T07:00:00.000Z"},"key":"v::cardio::c1","startedAt":"2025-06-01T07:00:00.000Z","vaultId":"v"})";

TEST(EntryView, HeadsLeaveThePayloadOutAndLeanKeepsWhatTheModelsRead) {
    EXPECT_EQ(
        texts(CARDIO, View::heads),
        Texts(
            R"({"hash":"sha256:1","id":"c1","kind":"cardio","startedAt":"2025-06-01T07:00:00.000Z"})",
            "null"));
    EXPECT_EQ(
        texts(CARDIO, View::lean),
        Texts(
            R"({"hash":"sha256:1","id":"c1","kind":"cardio","payload":{"avgHr":140,"sport":"run"},)"
            R"("startedAt":"2025-06-01T07:00:00.000Z"})",
            R"({"t":[0,5],"hr":[120,null],"dM":[0,14.57],"n":4,"at":[0,1]})"));
}

// The figures view sends, in place of the samples, what the training models read of them. Each
// figure is reduced as the page's models reduce the samples (the fuzz target holds every record to
// that); here, figures worked out by hand.
TEST(EntryView, FiguresTakeThePlaceOfTheSamples) {
    EXPECT_EQ(
        texts(CARDIO, View::figures),
        Texts(
            R"({"hash":"sha256:1","id":"c1","kind":"cardio","payload":{"avgHr":140,"sport":"run"},)"
            R"("startedAt":"2025-06-01T07:00:00.000Z"})",
            R"({"lastT":null,"hr":[1,120],"hrAbove0":[1,120],"hrMax":120,)"
            R"("efforts":[null,null,null,null],"threshold":null})"));
    // 50 minutes at 4 m/s, a sample a second, the heart rate going round from 100 to 149.
    std::string run;
    for (int k = 0; k < 3000; ++k)
        run += fmt::format(R"({}{{"t":{},"hr":{},"dM":{},"cadence":170}})", k ? "," : "", k,
                           100 + k % 50, 4 * k);
    const auto [entry, figures] = texts(
        R"({"entry":{"payload":{"samples":[)" + run + R"(],"gpsPoints":[]}}})", View::figures);
    EXPECT_EQ(entry, R"({"payload":{}})");
    // The fastest 20 minutes are the first (a later window as fast does not replace it): 1,201
    // samples, whose heart rates sum to 1,201 x 100 + 24 x (0 + ... + 49).
    EXPECT_EQ(figures,
              fmt::format(R"({{"lastT":2999,"hr":[3000,373500],"hrAbove0":[3000,373500],)"
                          R"("hrMax":149,"efforts":[250,403,1250,2500],"threshold":[250,{}]}})",
                          (1201.0 * 100 + 24 * 1225) / 1201));
    // Sums past a double's range, and the samples' own odd values: texts, a heart rate of -0.
    EXPECT_EQ(
        texts(
            R"({"entry":{"payload":{"samples":[{"hr":1e308},{"hr":1.7e308,"t":"9"},{"hr":-0,"t":1e-400}]}}})",
            View::figures)
            .second,
        R"({"lastT":0,"hr":[0,0],"hrAbove0":[2,"Infinity"],"hrMax":1.7e+308,)"
        R"("efforts":[null,null,null,null],"threshold":null})");
}

// A sample with none of the members the view keeps takes no place in the columns, so the columns
// of an entry cost what its samples cost: a list of `0` samples (the answer was 15 bytes a sample
// for 2 stored) and one with a sample of each kind among them. The number of samples is a
// parameter.
TEST(EntryView, ColumnsCostWhatTheSamplesCost) {
    constexpr std::size_t N = 20'000;
    std::string zeri;
    for (std::size_t i = 0; i < N; ++i) zeri += i ? ",0" : "0";
    const std::string record = R"({"entry":{"payload":{"samples":[)" + zeri + "]}}}";
    EXPECT_EQ(texts(record, View::lean).second,
              fmt::format(R"({{"t":[],"hr":[],"dM":[],"n":{},"at":[]}})", N));
    const std::string misto =
        R"({"entry":{"payload":{"samples":[)" + zeri + R"(,{"t":1},{},{"hr":2,"x":3}]}}})";
    const auto [entry, columns] = texts(misto, View::lean);
    EXPECT_EQ(columns, fmt::format(R"({{"t":[1,null],"hr":[null,2],"dM":[null,null],"n":{},)"
                                   R"("at":[{},{}]}})",
                                   N + 3, N, N + 2));
    EXPECT_EQ(entry_view_fuzz::one_input(misto), "");
}

TEST(EntryView, RecordsOfEveryShapeGiveWhatTheParsedRecordGives) {
    const char* const records[] = {
        CARDIO,
        // Kept values as written: number forms, escapes, white space, other letters.
        R"( { "entry" : { "payload" : { "samples" : [ { "t" : 1.50 , "hr" : 1E2 , "q" : "\"" } ] ,)"
        R"( "note" : "caff\u00e8 \ud83c\udfc3 é" } , "id" : "x" } } )",
        // Names written with escapes are the names they stand for.
        R"({"entry":{"pay\u006coad":{"gps\u0050oints":[1],"samples":[{"\u0074":3,"h\u0072":4}]}}})",
        // A later entry, payload or samples wins for every reader of the text.
        R"({"entry":{"id":"old"},"entry":{"id":"new","payload":{"samples":[{"t":1}],"samples":[{"t":2,"v":3}]}}})",
        R"({"entry":{"payload":{"a":1},"payload":{"gpsPoints":[],"b":2}}})",
        R"({"entry":{"payload":{"samples":[{"t":1}]},"payload":{"b":2}}})",
        R"({"entry":{"payload":{"samples":[{"t":1}],"samples":"none"}}})",
        R"({"entry":{"payload":{"samples":"none","samples":[{"t":1,"t":2}]}}})",
        // Shapes the models never see but a record may hold.
        R"({"entry":null})",
        R"({"entry":[1,2]})",
        R"({"entry":{"payload":"text"}})",
        R"({"entry":{"payload":{"samples":{"t":1}}}})",
        R"({"key":"k"})",
        R"([1,{"entry":{}}])",
        R"("text")",
        R"({})",
        R"({"entry":{}})",
        R"({"entry":{"payload":{"samples":[],"gpsPoints":{"deep":[[[[]]]]}}}})",
        R"({"entry":{"payload":{"samples":[[1],"x",{"t":{"a":[1]},"hr":"140"}]}}})",
        // Numbers at the edges of a double's range.
        R"({"entry":{"a":0.1e309,"b":-1.7976931348623157e308,"c":1e-99999,"d":0.0000}})",
    };
    for (const char* r : records) EXPECT_EQ(entry_view_fuzz::one_input(r), "") << r;
}

// Long texts are passed eight bytes at a time: a quote, a backslash, a control character, a byte
// that is not ASCII or one that is not UTF-8 at each place of a block, and texts ending there, are
// read as the store reads them.
TEST(EntryView, EveryByteOfALongTextCountsWhereverItStands) {
    const std::string marks[] = {"\"",   "\\n", "\\",   "\x01", "\x1f",
                                 "\x7f", "é",   "\xe9", "\xff", std::string(1, '\0')};
    for (const std::string& mark : marks) {
        for (std::size_t at = 0; at < 24; ++at) {
            const std::string text = std::string(at, 'a') + mark + std::string(19, 'b');
            for (const std::string& r : {R"({"entry":{"id":")" + text + R"("}})",
                                         R"({"entry":{"id":")" + std::string(at, 'c') + "\"}}"}) {
                EXPECT_EQ(entry_view_fuzz::one_input(r), "") << at << ": " << r;
            }
        }
    }
}

// Random records: the entry's payload holds samples, GPS points and other values of random shape.
json random_value(std::mt19937& g, int depth) {
    switch (std::uniform_int_distribution<int>(0, depth > 3 ? 3 : 6)(g)) {
        case 0:
            return nullptr;
        case 1:
            return std::uniform_int_distribution<int>(-1000, 1000)(g);
        case 2:
            return std::uniform_real_distribution<double>(-1e6, 1e6)(g);
        case 3:
            return std::string(std::uniform_int_distribution<int>(0, 6)(g), 'a') + "\"\\\n\xc3\xa8";
        case 4: {
            json a = json::array();
            for (int i = std::uniform_int_distribution<int>(0, 4)(g); i > 0; --i)
                a.push_back(random_value(g, depth + 1));
            return a;
        }
        default: {
            json o = json::object();
            const char* names[] = {"t", "hr", "dM", "alt", "samples", "gpsPoints", "payload", "x"};
            for (int i = std::uniform_int_distribution<int>(0, 4)(g); i > 0; --i)
                o[names[std::uniform_int_distribution<int>(0, 7)(g)]] = random_value(g, depth + 1);
            return o;
        }
    }
}

TEST(EntryView, RandomRecordsGiveWhatTheParsedRecordGives) {
    std::mt19937 g(88);
    for (int n = 0; n < 400; ++n) {
        json payload = json::object();
        payload["samples"] = json::array();
        for (int i = 0; i < 5; ++i) payload["samples"].push_back(random_value(g, 2));
        payload["gpsPoints"] = random_value(g, 1);
        payload["x"] = random_value(g, 1);
        const json record = {{"key", "v::cardio::c"}, {"entry", {{"id", n}, {"payload", payload}}}};
        const std::string text = record.dump();
        EXPECT_EQ(entry_view_fuzz::one_input(text), "") << text;
    }
}

std::string nested(int levels, const std::string& inner = "1") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(EntryView, ADamagedRecordIsRefusedByEveryViewAsTheWholeReadRefusesIt) {
    const std::string bad[] = {
        "",
        R"({"entry":{"id":"x"})",
        R"({"entry":{"id":"x"}}x)",
        R"({"entry":{"id":"x\q"}})",
        R"({"entry":{"id":"\ud800"}})",
        R"({"entry":{"id":"\udc00x"}})",
        R"({"entry":{"id":"\ud800\u0041"}})",
        R"({"entry":{"id":"\u12g4"}})",
        "{\"entry\":{\"id\":\"a\tb\"}}",
        "{\"entry\":{\"id\":\"\xc0\x80\"}}",
        "{\"entry\":{\"id\":\"\xed\xa0\x80\"}}",
        "{\"entry\":{\"id\":\"\xf5\x80\x80\x80\"}}",
        "{\"entry\":{\"id\":\"\xe2\x82\"}}",
        R"({"entry":{"n":01}})",
        R"({"entry":{"n":1.}})",
        R"({"entry":{"n":-}})",
        R"({"entry":{"n":.5}})",
        R"({"entry":{"n":1e}})",
        R"({"entry":{"n":tru}})",
        // Past the range of a double, as the store's reader refuses it.
        R"({"entry":{"n":1.8e308}})",
        R"({"entry":{"n":-1e400}})",
        R"({"entry":{"n":)" + std::string(320, '9') + "}}",
        R"({"entry":{"n":[1,]}})",
        R"({"entry":{"n":{"a":1,}}})",
        R"({"entry":{"n" 1}})",
        R"({"entry":{1:2}})",
        // Damage in what a view leaves out is damage still.
        R"({"entry":{"payload":{"gpsPoints":[{"lat":1,}]}}})",
        R"({"entry":{"payload":{"samples":[{"x":"\z","t":1}]}}})",
        R"({"key":"k\x","entry":{}})",
        // One level past the bound, in a kept part and in a part left out.
        R"({"entry":{"a":)" + nested(511) + "}}",
        R"({"entry":{"payload":{"gpsPoints":)" + nested(510) + "}}}",
    };
    for (const std::string& r : bad) {
        for (View v : {View::heads, View::lean, View::figures}) {
            std::string out = "kept";
            std::string columns = "kept";
            EXPECT_FALSE(store::entry_view::append(r, v, out, columns)) << r.substr(0, 80);
            EXPECT_EQ(out, "kept");
            EXPECT_EQ(columns, "kept");
        }
    }
    // At the bound itself: 512 levels in all.
    const std::string at_bound = R"({"entry":{"a":)" + nested(510) + "}}";
    std::string out, columns;
    EXPECT_TRUE(store::entry_view::append(at_bound, View::lean, out, columns));
    // Every cut of a record is refused.
    const std::string whole = CARDIO;
    for (std::size_t n = 0; n < whole.size(); ++n) {
        std::string o, c;
        EXPECT_FALSE(store::entry_view::append(whole.substr(0, n), View::lean, o, c)) << n;
    }
}

TEST(EntryView, ViewNames) {
    EXPECT_EQ(store::entry_view::parse("heads"), View::heads);
    EXPECT_EQ(store::entry_view::parse("lean"), View::lean);
    EXPECT_EQ(store::entry_view::parse("figures"), View::figures);
    for (View v : {View::heads, View::lean, View::figures})
        EXPECT_EQ(store::entry_view::parse(store::entry_view::name(v)), v);
    for (const char* n : {"", "Lean", "whole", "lean ", "figure"})
        EXPECT_FALSE(store::entry_view::parse(n));
}

}  // namespace
