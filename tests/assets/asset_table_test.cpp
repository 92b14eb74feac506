/*
 * Packs small sets of files into an AssetTable and checks what comes back: the bytes of each file,
 * the keys it can be asked for by, and the hashes of its scripts. The last test skips pack and
 * builds its table from entries made by hand, so that it can hold damaged data. The bytes returned
 * by get pass through text, which makes strings of them for the comparisons.
 */
#include "assets/asset_table.hpp"

#include <gtest/gtest.h>

#include <string>

#include "assets/serve.hpp"
#include "util/crypto.hpp"

namespace {

std::string text(const util::Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(AssetTable, EveryFileRoundTripsWhateverItsShape) {
    auto noise = util::random_bytes(5000);  // grows under compression
    ASSERT_TRUE(noise.has_value());
    std::string big(3 << 20, 'a');  // larger than one Brotli meta-block
    // Breaks up the long run of 'a': positions 0, 97 and 194 are set to 'a', 't' and 'm'.
    for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/index.html", "<html></html>"},
        {"/empty.txt", ""},
        {"/noise.webp", std::string(noise->begin(), noise->end())},
        {"/big.pdf", big},
        {"/dir/with space/é.js", "let x;"},
        // Either side of the smallest window's reach (2^10 - 16 bytes): each file is compressed
        // with the least window that holds it.
        {"/edge.css", big.substr(0, 1008)},
        {"/past-edge.css", big.substr(0, 1009)},
    };
    auto table = assets::AssetTable::pack(files);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->size(), files.size());
    for (const auto& [key, bytes] : files) {
        SCOPED_TRACE(key);
        auto got = table->get(key);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(text(*got), bytes);
    }
}

TEST(AssetTable, KeysAreFoundWithOrWithoutTheirLeadingSlash) {
    auto table = assets::AssetTable::pack({{"/index.html", "page"}, {"assets/a.js", "js"}});
    ASSERT_TRUE(table.has_value());
    for (auto key : {"/index.html", "index.html"}) EXPECT_EQ(text(*table->get(key)), "page");
    for (auto key : {"/assets/a.js", "assets/a.js"}) EXPECT_EQ(text(*table->get(key)), "js");
    // One slash is added or dropped and nothing more: no extension is tried, a double slash misses
    // and case counts.
    for (auto key : {"", "/", "index", "/assets", "//index.html", "/INDEX.HTML"}) {
        EXPECT_FALSE(table->get(key).has_value()) << key;
    }
}

TEST(AssetTable, ScriptHashesCoverEveryJsFileAndLeadEachPagesList) {
    auto table = assets::AssetTable::pack({{"/index.html", "<html>"},
                                           {"/a.js", "a"},
                                           {"/b.mjs", "b"},
                                           {"/c.js.map", "c"},
                                           {"/x/d.js", "d"}});
    ASSERT_TRUE(table.has_value());
    std::vector<std::string> expected;
    // Only names ending in .js count, so b.mjs and c.js.map add no hash.
    for (auto s : {"a", "d"}) {
        expected.push_back("'sha256-" + util::base64_encode(util::sha256(s)) + "'");
    }
    std::vector<std::string> got(table->script_hashes().begin(), table->script_hashes().end());
    // This test does not fix the order of the hashes, so both sides are sorted first.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);

    for (auto page : {"/index.html", "index.html", "/not-a-page.html"}) {
        auto hashes = table->page_hashes(page);
        ASSERT_EQ(hashes.size(), 2u) << page;
        for (const auto& h : hashes) {
            EXPECT_EQ(h.kind, assets::CspHash::Kind::script);
            // 32 bytes make 44 base64 characters; "sha256-" adds 7 and the quotes 2, which gives
            // 53.
            EXPECT_EQ(h.source.size(), 53u);
        }
    }
}

TEST(AssetTable, DamagedEntryIsNotServed) {
    auto good = assets::brotli_compress(util::as_bytes(std::string_view("<html>")));
    ASSERT_TRUE(good.has_value());
    // Without its last byte the stream is incomplete, though the recorded size of 6 is right for
    // "<html>".
    util::Bytes cut(good->begin(), good->end() - 1);
    const assets::StoredEntry entries[] = {
        {"/index.html", cut, 6},
        {"/short.js", *good, 7},  // stream decodes to fewer bytes than recorded
    };
    assets::AssetTable table(entries, {}, {});
    EXPECT_FALSE(table.get("/index.html").has_value());
    EXPECT_FALSE(table.get("/short.js").has_value());
    // "/" leads to the damaged index page: the entry exists but cannot be read, hence 500 and not
    // 404.
    EXPECT_EQ(assets::serve(table, "/").status, 500);
}

}  // namespace
