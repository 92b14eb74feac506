/*
 * Checks the address rules and the feed parser on plain strings, with no network. The base address
 * comes from the process environment, which the cases in its test change through a scoped helper.
 * Parsing yields three outcomes held in two layers: an error, a readable feed with nothing to
 * offer, or an update. The feed cases build their JSON with one shared helper, so each can vary
 * the version or add members.
 */
#include "aggiornamenti/feed.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "aggiornamenti/errore.hpp"

namespace aggiornamenti {
namespace {

// Sets the variable for one block; null removes it. The destructor unsets it and does not restore
// an earlier value, so the blocks stay independent of each other.
class Env {
  public:
    explicit Env(const char* value) {
        if (value)
            setenv("QV_AGGIORNAMENTI_BASE", value, 1);
        else
            unsetenv("QV_AGGIORNAMENTI_BASE");
    }
    ~Env() { unsetenv("QV_AGGIORNAMENTI_BASE"); }
};

TEST(Indirizzo, BaseFromEnvironmentOrBuiltIn) {
    {
        Env e(nullptr);
        EXPECT_EQ(base(), BASE_PREDEFINITA);
    }
    {
        // Blanks alone count as unset, although blanks around a real address are kept.
        Env e("   ");
        EXPECT_EQ(base(), BASE_PREDEFINITA);
    }
    {
        // 0xff and 0xfe never occur in UTF-8, so a value that is not text falls back to the
        // built-in base.
        Env e("\xff\xfe");
        EXPECT_EQ(base(), BASE_PREDEFINITA);
    }
    {
        Env e(" https://h.invalid/x ");
        EXPECT_EQ(base(), " https://h.invalid/x ");  // used exactly as set
    }
    // Trailing slashes are dropped before the path is joined; "///" shrinks to nothing and leaves
    // "/0/latest.json".
    EXPECT_EQ(endpoint("https://h.invalid/x//", 1), "https://h.invalid/x/1/latest.json");
    EXPECT_EQ(endpoint("///", 0), "/0/latest.json");
}

TEST(Indirizzo, MajorVersion) {
    struct Case {
        const char* version;
        std::uint32_t major;
    };
    // The part before the first dot is read as a 32-bit number, with a leading plus allowed. What
    // cannot be read gives 0: nothing before the dot, a letter, or 4294967296, one above the
    // maximum.
    for (auto c : {Case{"1.0.3", 1}, Case{"2", 2}, Case{".5", 0}, Case{"+7.1", 7}, Case{"x.1", 0},
                   Case{"4294967295.0", 4294967295u}, Case{"4294967296.0", 0}, Case{"", 0}})
        EXPECT_EQ(versione_principale(c.version), c.major) << c.version;
    EXPECT_EQ(versione_principale(), 1u);
}

TEST(Indirizzo, OnlyHttpsOrLoopbackHttp) {
    for (const char* ok : {"https://h.invalid/x/1/latest.json", "http://127.0.0.1:8080/f",
                           "http://127.9.8.7/f", "http://[::1]:5/f", "http://LOCALHOST/f"})
        EXPECT_TRUE(indirizzo_ammesso(ok).has_value()) << ok;
    for (const char* no : {"http://h.invalid/x", "http://10.0.0.1/f", "ftp://127.0.0.1/f",
                           "file:///etc/passwd", "http://128.0.0.1/", "not a url", ""})
        EXPECT_FALSE(indirizzo_ammesso(no).has_value()) << no;
}

TEST(Feed, Dates) {
    // The date is kept as written, not converted: this instant is already 04:30 on 2 December in
    // UTC.
    EXPECT_EQ(data_rfc3339("2026-12-01T23:30:00-05:00"), "2026-12-01");
    EXPECT_EQ(data_rfc3339("2024-02-29t00:00:00.125Z"), "2024-02-29");
    for (const char* bad :
         {"2026-12-01", "2026-12-01T23:30:00", "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
          "2026-12-01T24:00:00Z", "2026-12-01T23:30:00+5:00", "2026-12-01 23:30:00Z",
          "2026-12-01T23:30:00.Z"})
        EXPECT_FALSE(data_rfc3339(bad).has_value()) << bad;
}

// `extra` lands between two members, so it must hold complete members, each ending in a comma.
// Doubled braces are fmt's escape for single ones.
std::string feed(std::string_view versione, std::string_view extra = "") {
    return fmt::format(
        R"({{"versione":"{}",{}"pacchetti":{{"linux-x86_64":{{"url":"https://h.invalid/p","firma":"QUJD"}},)"
        R"("linux-test":{{"url":"http://127.0.0.1:9/p","firma":"RUZH"}}}}}})",
        versione, extra);
}

TEST(Feed, OnlyAGreaterVersionIsAnUpdate) {
    auto r = leggi_feed(feed("1.0.4", R"("note":"Novità","data":"2026-12-01T23:30:00-05:00",)"),
                        "1.0.3", "linux-test");
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->versione, "1.0.4");
    EXPECT_EQ((*r)->attuale, "1.0.3");
    EXPECT_EQ((*r)->note, "Novità");
    EXPECT_EQ((*r)->data, "2026-12-01");
    EXPECT_EQ((*r)->url, "http://127.0.0.1:9/p");
    EXPECT_EQ((*r)->firma, "RUZH");

    struct Case {
        const char* offered;
        bool update;
    };
    // 1.0.10 against the installed 1.0.9 proves that parts compare as numbers; as text it would
    // sort lower.
    for (auto c : {Case{"1.0.3", false}, Case{"1.0.2", false}, Case{"0.9.99", false},
                   Case{"1.0.10", true}, Case{"1.1.0", true}, Case{"2.0.0", true}}) {
        auto v = leggi_feed(feed(c.offered), "1.0.9", "linux-test");
        ASSERT_TRUE(v.has_value()) << c.offered;
        EXPECT_EQ(v->has_value(), c.update) << c.offered;
        if (v->has_value()) {
            EXPECT_FALSE((*v)->note.has_value());
            EXPECT_FALSE((*v)->data.has_value());
        }
    }
    // No package for this platform: nothing to offer.
    auto other = leggi_feed(feed("9.0.0"), "1.0.3", "linux-riscv64");
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->has_value());
}

TEST(Feed, UnreadableDocumentsAreNetworkFailures) {
    // Each document must give an error and not pass as "no update". The later ones are valid JSON
    // with a newer version and fail on one member alone, such as an empty signature or plain http
    // to an outside host.
    for (
        std::string bad :
        {std::string("not json"), std::string("[]"), std::string("{}"), feed("1.0"), feed("v1.0.4"),
         std::string(R"({"versione":104})"), feed("1.0.4", R"("note":5,)"),
         feed("1.0.4", R"("data":"ieri",)"), std::string(R"({"versione":"1.0.4","pacchetti":[]})"),
         std::string(R"({"versione":"1.0.4","pacchetti":{"linux-test":"x"}})"),
         std::string(
             R"({"versione":"1.0.4","pacchetti":{"linux-test":{"url":"https://h.invalid/p","firma":""}}})"),
         std::string(R"({"versione":"1.0.4","pacchetti":{"linux-test":{"firma":"QUJD"}}})"),
         std::string(
             R"({"versione":"1.0.4","pacchetti":{"linux-test":{"url":"http://h.invalid/p","firma":"QUJD"}}})")}) {
        auto r = leggi_feed(bad, "1.0.3", "linux-test");
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().code, RETE) << bad;
    }
}

}  // namespace
}  // namespace aggiornamenti
