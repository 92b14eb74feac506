/*
 * Runs assets::serve and its helpers over small packed sites and compares status, body, content
 * type and policy header with fixed values. The Serve tests share one table, packed once from
 * site(), so a file added there can alter what several tests expect: a new .js file, for one, adds
 * a hash to the page policy. The other tests build their own tables for what site() does not show,
 * such as hashes that belong to one page, bytes that are not UTF-8 and a site with no index page.
 */
#include "assets/serve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const std::string kIndex = "<!doctype html><title>quorvi Bravon</title>";
const std::string kThemeJs = "document.documentElement.dataset.theme = 'dark';\n";
const std::string kEntryJs = "export const x = 1;\n";
// SHA-256 of the two scripts above, computed with `openssl dgst -sha256 -binary | base64`.
const std::string kThemeHash = "'sha256-CL5erSANcsvnB7pDizlRg2sVD5SU9tnUXY9S+jnY1Ng='";
// Both hashes depend on each byte of the scripts, the final newline included: changing kThemeJs or
// kEntryJs means computing them again.
const std::string kEntryHash = "'sha256-tA3t3mCCi/YdH62/w7t+ouBCHpUR0i8bX7RK5boH27M='";

// The length is given because a plain literal would stop at its first zero byte; the 16 covers
// "RIFF", four size bytes, "WEBP" and "VP8 ".
const std::string kWebp = std::string("RIFF\x24\0\0\0WEBPVP8 ", 16) + "xxxx";
const std::string kPdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
const std::string kWoff2 = "wOF2\x00\x01\x00\x00rest";
const std::string kTtf = std::string("\x00\x01\x00\x00\x00\x0F\x00\x80", 8);
const std::string kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR";
const std::string kIco = std::string("\x00\x00\x01\x00\x01\x00", 6);

// The contents of favicon.svg and logo.bin do not match their names, which shows whether name or
// signature decides the type.
std::vector<std::pair<std::string, std::string>> site() {
    return {
        {"/index.html", kIndex},
        {"/theme-init.js", kThemeJs},
        {"assets/index-abc12345.js", kEntryJs},  // packed with a leading "/" added
        {"/assets/index-abc12345.css", "body{margin:0}"},
        {"/favicon.svg", "%PDF, yet the name decides"},
        {"/favicon.ico", kIco},
        {"/guide.html", "<p>guide</p>"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/manuale/quorvi-bravon-manual.pdf", kPdf},
        {"/manuale/img/bravon-home.webp", kWebp},
        {"/fonts/inter.woff2", kWoff2},
        {"/fonts/KaTeX_Main.ttf", kTtf},
        {"/logo.bin", kPng},
        {"/notes.xyz", "just some words"},
        {"/data.json", "{}"},
    };
}

class Serve : public ::testing::Test {
  protected:
    // Packing compresses the files, so it is done once for the whole suite; TearDownTestSuite
    // frees the table.
    static void SetUpTestSuite() {
        auto packed = assets::AssetTable::pack(site());
        ASSERT_TRUE(packed.has_value());
        table_ = new assets::AssetTable(std::move(*packed));
    }
    static void TearDownTestSuite() { delete table_; }
    static std::string body(const assets::Response& r) {
        return std::string(r.body.begin(), r.body.end());
    }
    static inline assets::AssetTable* table_ = nullptr;
};

TEST_F(Serve, RequestsFindTheirFileWithFallbacksAndTypesFromTheRequestedPath) {
    struct Case {
        std::string path;
        std::string body;
        std::string type;
        // Follows the file that is served, not its type: /notes.xyz goes out as text/html without
        // a policy, /missing.css as text/css with one.
        bool page;  // served as HTML with the policy header
    };
    // A path is tried as it stands, then with ".html", then with "/index.html", and at last the
    // index page answers: /guide finds /guide.html, /docs/ finds /docs/index.html, and
    // /crm/members ends at /index.html.
    const std::vector<Case> cases = {
        {"", kIndex, "text/html", true},
        {"/", kIndex, "text/html", true},
        {"/index.html", kIndex, "text/html", true},
        {"index.html", kIndex, "text/html", true},
        {"/crm/members", kIndex, "text/html", true},
        // The manual's folder: the slash goes, "manuale", ".html" and "/index.html" all miss.
        {"/manuale/", kIndex, "text/html", true},
        {"/guide", "<p>guide</p>", "text/html", true},
        {"/docs/", "<p>docs</p>", "text/html", true},
        {"/theme-init.js", kThemeJs, "text/javascript", false},
        {"/theme-init%2Ejs", kThemeJs, "text/javascript", false},
        {"/theme-init%2ejs", kThemeJs, "text/javascript", false},
        {"/assets/index-abc12345.js", kEntryJs, "text/javascript", false},
        {"/assets/index-abc12345.css", "body{margin:0}", "text/css", false},
        {"/favicon.svg", "%PDF, yet the name decides", "image/svg+xml", false},
        {"/favicon.ico", kIco, "image/vnd.microsoft.icon", false},
        {"/manuale/quorvi-bravon-manual.pdf", kPdf, "application/pdf", false},
        {"/manuale/img/bravon-home.webp", kWebp, "image/webp", false},
        {"/fonts/inter.woff2", kWoff2, "application/font-woff", false},
        {"/fonts/KaTeX_Main.ttf", kTtf, "application/font-sfnt", false},
        {"/logo.bin", kPng, "image/png", false},  // the signature wins over the extension
        {"/notes.xyz", "just some words", "text/html", false},
        {"/data.json", "{}", "application/json", false},
        // The type follows the requested path, not the page served in its place.
        {"/missing.css", kIndex, "text/css", true},
        {"/missing.js", kIndex, "text/javascript", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        auto r = assets::serve(*table_, c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body(r), c.body);
        EXPECT_EQ(r.content_type, c.type);
        EXPECT_EQ(r.csp.has_value(), c.page);
    }
}

// Copies the pieces, so they outlive s. There is one more piece than there are separators: "a; b"
// gives two, and an empty s gives one empty string. sep must not be empty, as it would match at 0
// and s would never shrink.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    for (std::size_t pos; (pos = s.find(sep)) != std::string_view::npos;) {
        out.emplace_back(s.substr(0, pos));
        s.remove_prefix(pos + sep.size());
    }
    out.emplace_back(s);
    return out;
}

TEST_F(Serve, PagePolicyIsTheConfiguredPolicyPlusOneHashPerScript) {
    auto r = assets::serve(*table_, "/");
    ASSERT_TRUE(r.csp.has_value());
    auto directives = split(*r.csp, "; ");
    // The one extra directive is script-src: the configured ones are all found unchanged below,
    // and script-src is made to hold the hashes.
    ASSERT_EQ(directives.size(), assets::content_policy.size() + 1);
    for (const auto& d : assets::content_policy) {
        std::string expected = std::string(d.name) + " " + std::string(d.sources);
        EXPECT_NE(std::find(directives.begin(), directives.end(), expected), directives.end())
            << expected;
    }
    // No hash may join style-src here: browsers ignore 'unsafe-inline' once the directive holds a
    // hash, and inline styles would stop working.
    EXPECT_NE(std::find(directives.begin(), directives.end(), "style-src 'self' 'unsafe-inline'"),
              directives.end());

    auto script = std::find_if(directives.begin(), directives.end(),
                               [](const std::string& d) { return d.starts_with("script-src "); });
    ASSERT_NE(script, directives.end());
    auto sources = split(*script, " ");
    ASSERT_EQ(sources.size(), 4u);  // the name, 'self', two scripts
    EXPECT_EQ(sources[1], "'self'");
    std::vector<std::string> hashes(sources.begin() + 2, sources.end());
    std::sort(hashes.begin(), hashes.end());
    std::vector<std::string> expected{kThemeHash, kEntryHash};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(hashes, expected);
    for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u);
    EXPECT_EQ(r.csp->find("nonce"), std::string::npos);
}

TEST_F(Serve, ConfiguredPolicyReachesOnlyTheNamedOrigins) {
    auto connect = std::find_if(assets::content_policy.begin(), assets::content_policy.end(),
                                [](const auto& d) { return d.name == "connect-src"; });
    ASSERT_NE(connect, assets::content_policy.end());
    EXPECT_EQ(connect->sources.find("ipc"), std::string_view::npos);
    for (auto origin :
         {assets::open_meteo_origin, assets::signal_https_origin, assets::signal_wss_origin,
          assets::peerjs_https_origin, assets::peerjs_wss_origin}) {
        EXPECT_NE(connect->sources.find(origin), std::string_view::npos) << origin;
    }
    // The leading space makes sure that http: is a source of its own and not the tail of another.
    EXPECT_TRUE(connect->sources.ends_with(" http:"));
}

TEST_F(Serve, ImagesComeFromTheTilesAndThePhoneAppOnly) {
    auto img = std::find_if(assets::content_policy.begin(), assets::content_policy.end(),
                            [](const auto& d) { return d.name == "img-src"; });
    ASSERT_NE(img, assets::content_policy.end());
    // Compared as a whole list, so an added, missing or moved source fails the test.
    EXPECT_EQ(
        split(img->sources, " "),
        (std::vector<std::string>{"'self'", "data:", "blob:", std::string(assets::osm_tiles_source),
                                  std::string(assets::phone_app_origin)}));
    EXPECT_EQ(assets::phone_app_origin, "https://app.quorvi.app");
    // The served page carries it too.
    auto r = assets::serve(*table_, "/");
    ASSERT_TRUE(r.csp.has_value());
    EXPECT_NE(r.csp->find("img-src 'self' data: blob: https://*.tile.openstreetmap.org "
                          "https://app.quorvi.app;"),
              std::string::npos);
}

TEST(PagePolicy, PageHashesCreateMissingDirectivesWithSelfFirst) {
    static const std::uint8_t page[] = {0};
    const assets::StoredEntry entries[] = {{"/p.html", {page, 1}, 1}};
    const std::string_view scripts[] = {"'sha256-s1'", "'sha256-s2'"};
    // The hashes in scripts go to every page, these two only to /p.html.
    const assets::CspHash own[] = {{assets::CspHash::Kind::style, "'sha256-c1'"},
                                   {assets::CspHash::Kind::script, "'sha256-s3'"}};
    const assets::PageHashes pages[] = {{"/p.html", own}};
    assets::AssetTable table(entries, scripts, pages);
    const assets::Directive policy[] = {{"default-src", "'self'"},
                                        {"style-src", "'unsafe-inline'"}};

    // style-src exists without 'self', so 'self' is added before the hash; script-src is missing,
    // so it is made at the end, with the table's scripts before the page's own.
    EXPECT_EQ(assets::page_policy(table, "/p.html", policy),
              "default-src 'self'; style-src 'unsafe-inline' 'self' 'sha256-c1'; "
              "script-src 'self' 'sha256-s1' 'sha256-s2' 'sha256-s3'");
    // A page without its own entry gets the scripts only; style-src stays as configured.
    EXPECT_EQ(assets::page_policy(table, "/other.html", policy),
              "default-src 'self'; style-src 'unsafe-inline'; script-src 'self' 'sha256-s1' "
              "'sha256-s2'");
}

TEST(ServeText, InvalidUtf8InPathsAndPagesBecomesReplacementCharacters) {
    struct Case {
        std::string in, out;
    };
    // Malformed escapes such as %zz stay as written. A sequence that began well but was cut, E2
    // 82, becomes one replacement character, while bytes that cannot start or continue a valid
    // sequence get one each. One literal is split in two because "\xBDb" would take the b as
    // another hex digit.
    const std::vector<Case> cases = {
        {"a%2Eb", "a.b"},
        {"%zz%4%", "%zz%4%"},
        {"%C3%A9t%c3%a9", "\xC3\xA9t\xC3\xA9"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%FF", "\xEF\xBF\xBD"},
        {"a%E2%82b",
         "a\xEF\xBF\xBD"
         "b"},                                                  // truncated sequence: one
        {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong: one per byte
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(assets::percent_decode_lossy(c.in), c.out) << c.in;
    }

    // E9 opens a three-byte sequence but '<' does not continue it, so that one byte is replaced
    // and the rest of the page stays.
    auto packed = assets::AssetTable::pack({{"/index.html", "<p>caf\xE9</p>"}});
    ASSERT_TRUE(packed.has_value());
    auto r = assets::serve(*packed, "/");
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "<p>caf\xEF\xBF\xBD</p>");
    // A script keeps its bytes exactly.
    auto js = assets::AssetTable::pack({{"/index.html", "x"}, {"/a.js", "'\xE9'"}});
    ASSERT_TRUE(js.has_value());
    auto rj = assets::serve(*js, "/a.js");
    // Changed bytes would no longer match the script's hash in the policy, and the browser would
    // refuse to run it.
    EXPECT_EQ(std::string(rj.body.begin(), rj.body.end()), "'\xE9'");
}

TEST(ServeText, WithoutAnIndexPageAMissingFileIsNotFound) {
    auto packed = assets::AssetTable::pack({{"/app.js", "1"}});
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(assets::serve(*packed, "/app.js").status, 200);
    // "/" falls back to the index page; with none in the table the answer is 404, and there is no
    // page to carry a policy.
    auto r = assets::serve(*packed, "/");
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.csp.has_value());
}

}  // namespace
