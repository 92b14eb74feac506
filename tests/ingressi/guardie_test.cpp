// The abuse guards over a fake clock: rate windows, blocks, the full table's sweep, PIN locks,
// unmatched PINs over an hour, pairing codes, random hex.

#include "ingressi/guardie.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ingressi;
using namespace ingressi::guardie;

const Ip A = Ip::v4(192, 168, 1, 5);
const Ip B = Ip::v4(10, 0, 0, 7);
constexpr std::int64_t T0 = 1'700'000'000;

TEST(PerIpTest, LimitPerMinuteAndRefusedRequestsDoNotExtendTheWindow) {
    PerIp g(120);
    for (int i = 0; i < 120; ++i) ASSERT_EQ(g.ammetti(A, T0), EsitoIp::Ammesso) << i;
    EXPECT_EQ(g.ammetti(A, T0), EsitoIp::Limitato);
    EXPECT_EQ(g.ammetti(A, T0 + 59), EsitoIp::Limitato);
    EXPECT_EQ(g.ammetti(B, T0), EsitoIp::Ammesso);  // per address
    EXPECT_EQ(g.ammetti(A, T0 + 60), EsitoIp::Ammesso);
    EXPECT_TRUE(g.rifiuti().empty());  // admitted only: not listed
}

TEST(PerIpTest, TenRefusalsWithin300sBlockFor900sFromTheTenth) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> refusals;  // offsets from T0
        bool blocked;
    };
    const std::vector<Case> cases = {
        {"ten at once", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"ten within 299 s", {0, 10, 20, 30, 40, 50, 60, 70, 80, 299}, true},
        {"nine, then 300 s, then one", {0, 0, 0, 0, 0, 0, 0, 0, 0, 300}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PerIp g(120);
        for (auto t : c.refusals) g.rifiuto(A, T0 + t);
        const std::int64_t last = T0 + c.refusals.back();
        EXPECT_EQ(g.bloccato(A, last), c.blocked);
        if (!c.blocked) continue;
        EXPECT_EQ(g.ammetti(A, last + 899), EsitoIp::Bloccato);
        EXPECT_TRUE(g.bloccato(A, last + 899));
        EXPECT_EQ(g.bloccati(last + 899), std::vector<Ip>{A});
        EXPECT_FALSE(g.bloccato(A, last + 900));
        EXPECT_TRUE(g.bloccati(last + 900).empty());
        EXPECT_EQ(g.ammetti(A, last + 900), EsitoIp::Ammesso);
        // The total stays listed after the block ended.
        ASSERT_EQ(g.rifiuti().size(), 1u);
        EXPECT_EQ(g.rifiuti()[0].second, c.refusals.size());
    }
    PerIp g(120);
    EXPECT_FALSE(g.bloccato(A, T0));  // no record
}

TEST(PerIpTest, FullTableRefusesNewAddressesUntilOneIsIdleFor900s) {
    PerIp g(120);
    for (std::uint32_t i = 0; i < PerIp::MASSIMO_INDIRIZZI; ++i)
        ASSERT_EQ(g.ammetti(Ip::v4(rete(10) + i), T0 + (i == 0 ? 0 : 100)), EsitoIp::Ammesso);
    const Ip nuovo = Ip::v4(192, 168, 0, 1);
    EXPECT_EQ(g.ammetti(nuovo, T0 + 899), EsitoIp::Limitato);
    EXPECT_EQ(g.ammetti(Ip::v4(rete(10) + 5), T0 + 899), EsitoIp::Ammesso);  // known address
    EXPECT_FALSE(g.bloccato(nuovo, T0 + 899));                               // nothing recorded
    // 10.0.0.0 has been idle 900 s: swept, the new address takes its place.
    EXPECT_EQ(g.ammetti(nuovo, T0 + 900), EsitoIp::Ammesso);
    EXPECT_EQ(g.ammetti(Ip::v4(192, 168, 0, 2), T0 + 900), EsitoIp::Limitato);
}

TEST(PerIpTest, BlockedAddressIsNeverSwept) {
    PerIp g(120);
    for (int i = 0; i < 10; ++i) g.rifiuto(Ip::v4(rete(10)), T0);
    for (std::uint32_t i = 1; i < PerIp::MASSIMO_INDIRIZZI; ++i)
        g.ammetti(Ip::v4(rete(10) + i), T0 + 500);
    EXPECT_EQ(g.ammetti(Ip::v4(192, 168, 0, 1), T0 + 899), EsitoIp::Limitato);
    EXPECT_TRUE(g.bloccato(Ip::v4(rete(10)), T0 + 899));
}

TEST(PerIpTest, ListsAreSortedIpv4BeforeIpv6) {
    PerIp g(120);
    const Ip v6 = *Ip::parse("::1");
    for (const Ip& ip : {v6, A, B})
        for (int i = 0; i < 10; ++i) g.rifiuto(ip, T0);
    EXPECT_EQ(g.bloccati(T0), (std::vector<Ip>{B, A, v6}));
    const auto r = g.rifiuti();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].first, B);
    EXPECT_EQ(r[2].first, v6);
}

TEST(LimiteTest, FifthWrongPinLocksFor60s) {
    Limite l;
    EXPECT_TRUE(l.consenti(7, T0));
    for (int i = 0; i < 4; ++i) l.sbagliato(7, T0 + i);
    EXPECT_TRUE(l.consenti(7, T0 + 4));
    l.sbagliato(7, T0 + 10);
    EXPECT_FALSE(l.consenti(7, T0 + 10));
    EXPECT_FALSE(l.consenti(7, T0 + 69));
    EXPECT_TRUE(l.consenti(7, T0 + 70));
    EXPECT_TRUE(l.consenti(8, T0 + 10));
    // Four old ones leave the 60 s window: no lock.
    Limite m;
    for (int i = 0; i < 4; ++i) m.sbagliato(1, T0);
    m.sbagliato(1, T0 + 60);
    EXPECT_TRUE(m.consenti(1, T0 + 60));
}

TEST(SconosciutiTest, SixtyUnmatchedPinsAnHour) {
    Sconosciuti s;
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(s.consenti(3, T0 + i * 10));
        s.segna(3, T0 + i * 10);
    }
    EXPECT_FALSE(s.consenti(3, T0 + 600));
    EXPECT_FALSE(s.consenti(3, T0 + 3599));  // an hour, not a minute
    EXPECT_TRUE(s.consenti(3, T0 + 3600));   // the oldest left the window
    EXPECT_TRUE(s.consenti(4, T0));
}

TEST(AbbinamentiTest, CodesLifetimeWindowAndOneUse) {
    auto clock = std::make_shared<OrologioFinto>(T0);
    Abbinamenti a(clock, 600);
    EXPECT_FALSE(a.aperta());
    std::vector<std::string> codes;
    for (int i = 0; i < 5; ++i) {
        auto c = a.nuovo();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->second, T0 + 600);
        EXPECT_EQ(c->first.size(), 32u);
        codes.push_back(c->first);
    }
    EXPECT_TRUE(a.aperta());
    EXPECT_FALSE(a.consuma(codes[0], T0));  // pushed out by the fifth
    EXPECT_TRUE(a.consuma(codes[1], T0 + 599));
    EXPECT_FALSE(a.consuma(codes[1], T0 + 599));  // used
    EXPECT_FALSE(a.consuma(codes[2], T0 + 600));  // expired at its expiry second
    EXPECT_FALSE(a.consuma("", T0));
    EXPECT_FALSE(a.consuma(codes[3].substr(1), T0));
    EXPECT_TRUE(a.aperta());  // using or expiring codes leaves the window open
    a.chiudi();
    EXPECT_FALSE(a.aperta());
    EXPECT_FALSE(a.consuma(codes[4], T0));
    auto fresh = a.nuovo();
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(a.consuma(codes[4], T0));
    EXPECT_TRUE(a.consuma(fresh->first, T0));
}

TEST(CasualiHexTest, LengthAndAlphabet) {
    auto h = casuali_hex(16);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 32u);
    EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(casuali_hex(0).value(), "");
    EXPECT_NE(*casuali_hex(16), *h);
}

TEST(OrologioTest, BeforeEpochIsZero) {
    using namespace std::chrono;
    EXPECT_EQ(unix_di(system_clock::time_point{} - seconds{5}), 0);
    EXPECT_EQ(unix_di(system_clock::time_point{} + seconds{5}), 5);
}

}  // namespace
