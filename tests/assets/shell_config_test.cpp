/*
 * Checks the constants and small rules that the shell is built with: the version and its copies
 * across the source tree, the updater's public key, which URLs may be opened or handed to the
 * system, and which operations the main window is granted. The version test reads the files
 * themselves through texto_di and prima_pagina, so it needs the source tree two levels above
 * QV_FIXTURES and the pdftotext program. The other tests use only values compiled in.
 */
#include "assets/shell_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "util/crypto.hpp"

namespace {

// A file that cannot be opened gives an empty string, so it shows up in the caller as a failed
// search or a JSON parse error.
std::string texto_di(const std::string& relativo) {
    std::ifstream in(std::string(QV_FIXTURES) + "/../../" + relativo, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The lines of the first page of a PDF file, as pdftotext reads them.
std::vector<std::string> prima_pagina(const std::string& relativo) {
    // Error output is merged in, so a failing pdftotext leaves its message in place of the page,
    // and no line equals the version.
    const std::string comando = "pdftotext -f 1 -l 1 -enc UTF-8 '" + std::string(QV_FIXTURES) +
                                "/../../" + relativo + "' - 2>&1";
    std::FILE* p = ::popen(comando.c_str(), "r");
    if (p == nullptr) return {};
    std::string testo;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) testo.append(buf, n);
    ::pclose(p);
    std::vector<std::string> righe;
    std::istringstream in(testo);
    for (std::string riga; std::getline(in, riga);) righe.push_back(riga);
    return righe;
}

// The version text is set in CMakeLists.txt and written again wherever a file cannot take it from
// there: every copy must be the same text, or two builds whose workstation calls differ would pass
// the main's version check as one.
TEST(ShellConfig, VersionIsWrittenTheSameEverywhere) {
    const std::string cmake = texto_di("CMakeLists.txt");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(cmake, m, std::regex(R"(project\(qv_bravon VERSION ([0-9.]+) )")));
    // Copied out because m only points into cmake.
    const std::string versione = m[1];
    EXPECT_EQ(versione, assets::version_text);

    const auto pkg = nlohmann::json::parse(texto_di("web/package.json"));
    EXPECT_EQ(pkg.at("version").get<std::string>(), versione);
    const auto lock = nlohmann::json::parse(texto_di("web/package-lock.json"));
    EXPECT_EQ(lock.at("version").get<std::string>(), versione);
    // npm's lock file holds the root package's version twice, at the top and under the empty
    // package name.
    EXPECT_EQ(lock.at("packages").at("").at("version").get<std::string>(), versione);

    const std::string ts = texto_di("web/src/services/version.ts");
    EXPECT_NE(ts.find("export const APP_VERSION = '" + versione + "'\n"), std::string::npos) << ts;

    // The manuals name the package through APP_VERSION (so does the backup header's appVersion,
    // web/src/views/settings/BackupSettings.vue): no version of their own.
    for (const char* manuale : {"web/src/manual/en.ts", "web/src/manual/it.ts"}) {
        const std::string testo = texto_di(manuale);
        ASSERT_FALSE(testo.empty()) << manuale;
        EXPECT_NE(testo.find("quorvi-bravon_${APP_VERSION}_amd64.deb"), std::string::npos)
            << manuale;
        // A digit right after the underscore would be a version typed by hand; the ${APP_VERSION}
        // form does not match.
        EXPECT_FALSE(std::regex_search(testo, std::regex(R"(quorvi-bravon_[0-9])"))) << manuale;
    }
    // The printed manuals name on their title page the version they were made for (the browser
    // test of the manual compares the rest of their text; web/scripts/manual-pdf.mjs makes them).
    for (const char* pdf : {"web/public/manuale/quorvi-bravon-manuale.pdf",
                            "web/public/manuale/quorvi-bravon-manual.pdf"}) {
        const auto righe = prima_pagina(pdf);
        // The whole line must equal the version, so 1.0.3 does not pass on a page that says
        // 1.0.31.
        EXPECT_NE(std::find(righe.begin(), righe.end(), versione), righe.end())
            << pdf << " is not the manual of " << versione
            << " (node web/scripts/manual-pdf.mjs makes it again)";
    }
    const std::string backup = texto_di("web/src/views/settings/BackupSettings.vue");
    EXPECT_NE(backup.find("appVersion: APP_VERSION"), std::string::npos);

    EXPECT_EQ(assets::version, assets::parse_semver(versione));
    // The parts compare as numbers: as text, 1.0.10 would come before 1.0.3. Both bounds are
    // fixed, so this pair has to change once the version reaches 1.0.10.
    EXPECT_TRUE((assets::SemVer{1, 0, 3} < assets::version));
    EXPECT_TRUE((assets::version < assets::SemVer{1, 0, 10}));
    // Only three numbers with dots between them parse: no prefix, suffix, gap or fourth part.
    for (auto bad : {"", "1.0", "1.0.3.4", "1..3", "1.0.x", "v1.0.3", "1.0.3-beta"}) {
        EXPECT_FALSE(assets::parse_semver(bad).has_value()) << bad;
    }
}

TEST(ShellConfig, UpdaterKeyIsAMinisignPublicKeyFile) {
    const auto key = assets::updater_pubkey;
    // 152 base64 characters without padding hold 152 / 4 * 3 = 114 bytes, the whole two-line key
    // file.
    EXPECT_EQ(key.size(), 152u);
    EXPECT_NE(key.back(), '=');
    auto file = util::base64_decode(key);
    ASSERT_TRUE(file.has_value());
    std::string text(file->begin(), file->end());
    auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(text.starts_with("untrusted comment: "));
    ASSERT_TRUE(text.ends_with("\n"));
    // Takes the second line without its final newline: in 114 bytes with the first newline at 56,
    // that is 114 - 56 - 2 = 56 characters, which decode to the 42 bytes below.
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
    // Besides other schemes, a leading space, an empty scheme and one that starts with a digit are
    // refused.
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
    // Web links are refused here though open_url_admitted takes them. telnet and x-mailto show
    // that the whole scheme is compared, not just its start or end.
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
        // The two sides agree only if opener:open-url has a scheme list and no other operation has
        // one.
        EXPECT_EQ(g.url_schemes.empty(), g.operation != "opener:open-url") << g.operation;
    }
}

}  // namespace
