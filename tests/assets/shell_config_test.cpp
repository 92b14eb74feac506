#include "assets/shell_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "util/crypto.hpp"

namespace {

TEST(ShellConfig, VersionIsTheOneTheWebUiCarries) {
    std::ifstream in(std::string(QV_FIXTURES) + "/../../web/package.json");
    ASSERT_TRUE(in) << "web/package.json not found";
    auto pkg = nlohmann::json::parse(in);
    EXPECT_EQ(pkg.at("version").get<std::string>(), assets::version_text);
    EXPECT_EQ(assets::version, (assets::SemVer{1, 0, 3}));
    EXPECT_TRUE((assets::version < assets::SemVer{1, 0, 10}));
    for (auto bad : {"", "1.0", "1.0.3.4", "1..3", "1.0.x", "v1.0.3", "1.0.3-beta"}) {
        EXPECT_FALSE(assets::parse_semver(bad).has_value()) << bad;
    }
}

TEST(ShellConfig, UpdaterKeyIsAMinisignPublicKeyFile) {
    const auto key = assets::updater_pubkey;
    EXPECT_EQ(key.size(), 152u);
    EXPECT_NE(key.back(), '=');
    auto file = util::base64_decode(key);
    ASSERT_TRUE(file.has_value());
    std::string text(file->begin(), file->end());
    auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(text.starts_with("untrusted comment: "));
    ASSERT_TRUE(text.ends_with("\n"));
    auto line = text.substr(nl + 1, text.size() - nl - 2);
    auto raw = util::base64_decode(line);
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
    EXPECT_EQ((*raw)[0], 'E');
    EXPECT_EQ((*raw)[1], 'd');
}

TEST(ShellConfig, OpenUrlScopeAdmitsWebMailAndPhoneOnly) {
    for (auto url : {"https://example.org/a?b", "http://localhost:11434", "HTTPS://EXAMPLE.ORG",
                     "mailto:info@example.org", "tel:+390123456"}) {
        EXPECT_TRUE(assets::open_url_admitted(url)) << url;
    }
    for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "bravon://app/index.html",
                     "ftp://example.org", "/home/user/x.pdf", "", ":x", "1http://example.org",
                     " https://example.org", "smb://host/share"}) {
        EXPECT_FALSE(assets::open_url_admitted(url)) << url;
    }
}

TEST(ShellConfig, OnlyMailAndPhoneLinksAreHandedToTheSystemOnAClick) {
    for (auto url :
         {"mailto:ada@example.org", "MAILTO:ada@example.org", "tel:+390612345", "Tel:123"}) {
        EXPECT_TRUE(assets::handed_to_system_on_click(url)) << url;
    }
    for (auto url : {"https://example.org", "http://example.org/x", "file:///etc/passwd",
                     "javascript:alert(1)", "bravon://app/index.html", "mailto", "telnet://host",
                     "x-mailto:a", ""}) {
        EXPECT_FALSE(assets::handed_to_system_on_click(url)) << url;
    }
}

TEST(ShellConfig, GrantsNameTheMainWindowOnly) {
    for (auto op : {"event:listen", "event:unlisten", "path:resolve-directory", "dialog:open",
                    "fs:read-file", "opener:open-url"}) {
        EXPECT_TRUE(assets::granted(op, "main")) << op;
        EXPECT_FALSE(assets::granted(op, "other")) << op;
    }
    for (auto op : {"fs:write-file", "fs:read-dir", "dialog:save", "opener:open-path",
                    "opener:reveal-item-in-dir", "window:close"}) {
        EXPECT_FALSE(assets::granted(op, "main")) << op;
    }
    for (const auto& g : assets::grants()) {
        EXPECT_EQ(g.url_schemes.empty(), g.operation != "opener:open-url") << g.operation;
    }
}

}  // namespace
