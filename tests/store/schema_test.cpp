/*
 * Checks the catalogue of stores and the two conversions that turn a document into column values:
 * one member as an indexable SQL value, and the whole document as text. The catalogue's SQL is
 * compared with literal texts and then run on an in-memory SQLite database. The document text is
 * compared byte for byte and, for finite floats and a nested sample, parsed again to show that
 * nothing was lost.
 */
#include "store/schema.hpp"
#include "fixtures/limits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using store::schema::KeyKind;
using store::schema::store_def;
using store::sql::Value;

TEST(Catalogue, StoresInOrderWithTheirTexts) {
    struct Case {
        const char* name;
        KeyKind kind;
        // Names the member of the document that holds the key, which can differ from the SQL
        // column: athletes takes its key from vaultId but stores it in a column called key.
        const char* key_path;
        const char* table;
        std::vector<std::string> indexes;
    } cases[] = {
        {"athletes",
         KeyKind::KeyPath,
         "vaultId",
         R"(CREATE TABLE IF NOT EXISTS "athletes" (key TEXT PRIMARY KEY, doc TEXT NOT NULL))",
         {}},
        {"entries",
         KeyKind::KeyPath,
         "key",
         R"(CREATE TABLE IF NOT EXISTS "entries" (key TEXT PRIMARY KEY, vault_id TEXT, doc TEXT NOT NULL))",
         {R"(CREATE INDEX IF NOT EXISTS "entries_byVault" ON "entries" (vault_id))"}},
        {"sections",
         KeyKind::KeyPath,
         "key",
         R"(CREATE TABLE IF NOT EXISTS "sections" (key TEXT PRIMARY KEY, doc TEXT NOT NULL))",
         {}},
        {"analyses",
         KeyKind::KeyPath,
         "key",
         R"(CREATE TABLE IF NOT EXISTS "analyses" (key TEXT PRIMARY KEY, doc TEXT NOT NULL))",
         {}},
        {"imports",
         KeyKind::AutoIncrement,
         "id",
         R"(CREATE TABLE IF NOT EXISTS "imports" (id INTEGER PRIMARY KEY AUTOINCREMENT, vault_id TEXT, doc TEXT NOT NULL))",
         {R"(CREATE INDEX IF NOT EXISTS "imports_byVault" ON "imports" (vault_id))"}},
        {"meta",
         KeyKind::KeyPath,
         "key",
         R"(CREATE TABLE IF NOT EXISTS "meta" (key TEXT PRIMARY KEY, doc TEXT NOT NULL))",
         {}},
        {"setLogs",
         KeyKind::KeyPath,
         "key",
         R"(CREATE TABLE IF NOT EXISTS "setLogs" (key TEXT PRIMARY KEY, vault_id TEXT, session_id TEXT, doc TEXT NOT NULL))",
         {R"(CREATE INDEX IF NOT EXISTS "setLogs_byVaultSession" ON "setLogs" (vault_id, session_id))"}},
        {"exerciseMap",
         KeyKind::KeyPath,
         "key",
         R"(CREATE TABLE IF NOT EXISTS "exerciseMap" (key TEXT PRIMARY KEY, doc TEXT NOT NULL))",
         {}},
    };
    auto all = store::schema::stores();
    // Must stop the test on a mismatch, because the loop below uses one index for both lists and
    // would read past the end of cases if the catalogue were longer.
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& c = cases[i];
        const auto& def = all[i];
        EXPECT_EQ(def.name, c.name);
        EXPECT_EQ(def.key_kind, c.kind) << c.name;
        EXPECT_EQ(def.key_path, c.key_path) << c.name;
        EXPECT_EQ(def.create_table_sql(), c.table);
        EXPECT_EQ(def.create_index_sql(), c.indexes);
        // Compares addresses: the lookup has to return the catalogue's own entry, not an equal
        // copy.
        EXPECT_EQ(store_def(c.name), &def);
    }
    // Each pair is the SQL column followed by the document member that fills it. The order
    // matters, since it is also the column order of the index.
    EXPECT_EQ(
        store_def("setLogs")->index_columns(),
        (std::vector<store::schema::Column>{{"vault_id", "vaultId"}, {"session_id", "sessionId"}}));
    EXPECT_EQ(store_def("imports")->key_column(), "id");
    EXPECT_EQ(store_def("athletes")->key_column(), "key");
    // Names match exactly, with case and in full; an unknown one gives null, as does an unknown
    // index name.
    for (const char* absent : {"Athletes", "athlete", "", "entry"})
        EXPECT_EQ(store_def(absent), nullptr) << absent;
    EXPECT_EQ(store_def("entries")->index("byVaultStarted"), nullptr);
}

TEST(Catalogue, CreationTextsRunTwiceOnARealDatabase) {
    auto db = store::sql::Connection::open(":memory:");
    ASSERT_TRUE(db);
    // The second round passes only because the texts say IF NOT EXISTS; otherwise SQLite would
    // report that the table is already there.
    for (int round = 0; round < 2; ++round) {
        for (const auto& def : store::schema::stores()) {
            ASSERT_TRUE(db->exec(def.create_table_sql())) << def.name;
            for (const auto& s : def.create_index_sql()) ASSERT_TRUE(db->exec(s)) << s;
        }
    }
    // The filter leaves out what SQLite adds by itself: the sqlite_sequence table for
    // AUTOINCREMENT and one automatic index for each of the seven TEXT primary keys. Without it
    // the counts would be 9 and 10 instead of 8 and 3.
    auto count = [&](const char* type) {
        return std::get<std::int64_t>(**db->scalar(
            "SELECT count(*) FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'",
            {Value(type)}));
    };
    EXPECT_EQ(count("table"), 8);
    EXPECT_EQ(count("index"), 3);
    auto autoinc = db->scalar(
        "SELECT group_concat(name) FROM sqlite_master WHERE sql LIKE "
        "'%AUTOINCREMENT%'");
    // A second table with AUTOINCREMENT would show up here as a comma-separated list.
    EXPECT_EQ(std::get<std::string>(**autoinc), "imports");
}

// Numbers and booleans become text, so the number 42 and the string "42" give the same column
// value. A document that is not an object gives null rather than an error, and an array is not
// searched for objects holding the member.
TEST(PropAsSql, ScalarsBecomeTextEverythingElseNull) {
    struct Case {
        json doc;
        Value expected;
    } cases[] = {
        {{{"vaultId", "a1"}}, Value("a1")},
        {{{"vaultId", 42}}, Value("42")},
        {{{"vaultId", -7}}, Value("-7")},
        {{{"vaultId", 2.5}}, Value("2.5")},
        {{{"vaultId", true}}, Value("true")},
        {{{"vaultId", false}}, Value("false")},
        {{{"vaultId", nullptr}}, store::sql::null()},
        {{{"vaultId", json::array({1})}}, store::sql::null()},
        {{{"vaultId", json::object()}}, store::sql::null()},
        {{{"other", "a1"}}, store::sql::null()},
        {json::array({json{{"vaultId", "a1"}}}), store::sql::null()},
        {json("a1"), store::sql::null()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store::schema::prop_as_sql(c.doc, "vaultId"), c.expected) << c.doc.dump();
}

TEST(DocText, CompactSortedAndShortestNumbers) {
    using store::schema::doc_text;
    // Members in byte order whatever the insertion order; nested containers; no whitespace.
    json doc = json::parse(R"({"b": [1, {"z": null, "Z": true}], "a": "x", "\u00e9": 1, "B": {}})");
    // Byte order puts capitals before small letters (B is 0x42, a is 0x61) and é last, as its
    // first UTF-8 byte is 0xC3. It is written as itself, not as an escape.
    EXPECT_EQ(doc_text(doc), R"({"B":{},"a":"x","b":[1,{"Z":true,"z":null}],"é":1})");

    // Floats are written plainly from 0.00001 up to 1000000000000000.0; 1e-6 and 1e16 already take
    // an exponent, with no plus sign or padding zero. Whole floats keep ".0", without which 5.0
    // would read back as an integer.
    struct Case {
        json value;
        const char* text;
    } numbers[] = {
        {json(0), "0"},
        {json(-5), "-5"},
        {json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {json(0.1), "0.1"},
        {json(2.5), "2.5"},
        {json(5.0), "5.0"},
        {json(0.0), "0.0"},
        {json(-0.0), "-0.0"},
        {json(1e300), "1e300"},
        {json(-1.5e-7), "-1.5e-7"},
        {json(1e-5), "0.00001"},
        {json(1e-6), "1e-6"},
        {json(1e15), "1000000000000000.0"},
        {json(1e16), "1e16"},
        {json(1.5e16), "1.5e16"},
        {json(123456789012345.6), "123456789012345.6"},
        {json(1e17), "1e17"},
        {json(123456.789), "123456.789"},
        {json(5e-324), "5e-324"},
        {json(1.7976931348623157e308), "1.7976931348623157e308"},
        {json(std::nan("")), "null"},
    };
    for (const auto& c : numbers) {
        EXPECT_EQ(doc_text(c.value), c.text);
        // Every finite number reads back to the same value and type.
        if (c.value.is_number_float() && std::isfinite(c.value.get<double>())) {
            auto back = json::parse(c.text);
            EXPECT_TRUE(back.is_number_float()) << c.text;
            // The sign is checked apart because -0.0 == 0.0 holds, so the comparison of values
            // alone would miss a lost minus.
            EXPECT_EQ(std::signbit(back.get<double>()), std::signbit(c.value.get<double>()));
            EXPECT_EQ(back.get<double>(), c.value.get<double>()) << c.text;
        }
    }

    // Escapes: quote, backslash, control characters; other text unchanged; bytes that are not
    // UTF-8 become U+FFFD instead of failing the write.
    EXPECT_EQ(doc_text(json("a\"b\\c\n\t\x01/\x7f\u20ac")),
              "\"a\\\"b\\\\c\\n\\t\\u0001/\x7f\u20ac\"");
    // 0xFF cannot occur in UTF-8, and 0xC3 opens a two-byte sequence that the string's end cuts
    // short; each becomes one U+FFFD, the bytes EF BF BD. The literals are split because a hex
    // escape would otherwise swallow the b that follows.
    EXPECT_EQ(doc_text(json(std::string("a\xff"
                                        "b\xc3"))),
              "\"a\xef\xbf\xbd"
              "b\xef\xbf\xbd\"");
    // The stored text parses back to the same document.
    json round = json::parse(R"({"k":[1.25,-3,"s\u0000",{"n":1e-300}],"e":""})");
    EXPECT_EQ(json::parse(doc_text(round)), round);
}

// `depth` arrays, or objects under the member "a", around 1.
std::string nested_text(std::size_t depth, bool objects) {
    // The result has no whitespace and one member per object, so it is already in the form
    // doc_text writes and can be compared directly.
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += objects ? "{\"a\":" : "[";
    out += "1";
    for (std::size_t i = 0; i < depth; ++i) out += objects ? '}' : ']';
    return out;
}

TEST(DocText, AMillionLevelsAreWrittenWithoutRecursion) {
    for (bool objects : {false, true}) {
        const std::string text = nested_text(qvtest::DEEP_LEVELS, objects);
        EXPECT_EQ(store::schema::doc_text(json::parse(text)), text);
    }
    // Siblings after a closed container show that the writer returns to the right parent: after
    // the inner object ends, its array is closed and the 3 still follows. Members are sorted at
    // depth too, "a" before "b".
    EXPECT_EQ(store::schema::doc_text(json::parse(R"([[],{},[{"b":[2,{}],"a":[]}],3])")),
              R"([[],{},[{"a":[],"b":[2,{}]}],3])");
}

}  // namespace
