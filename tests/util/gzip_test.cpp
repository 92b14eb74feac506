// Gzip members in memory: the written header, round trips, the output cap with its probe byte,
// trailing bytes and second members.

#include "util/gzip.hpp"
#include "picco.hpp"

#include <gtest/gtest.h>

namespace {

using namespace util::gzip;

TEST(GzipTest, HeaderHasNoNameAndMtimeZero) {
    auto z = comprimi(std::string_view("ciao ciao ciao"));
    ASSERT_TRUE(z);
    ASSERT_GE(z->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
    EXPECT_EQ((*z)[3], 0);  // flags: no name, no comment
    EXPECT_EQ(z->substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(decomprimi(*z, 100).value(), "ciao ciao ciao");
    EXPECT_EQ(decomprimi(*comprimi(std::string_view("")), 0).value(), "");
}

TEST(GzipTest, CapTrailingBytesAndCorruption) {
    const std::string dati(100'000, 'a');
    const std::string z = *comprimi(dati);
    EXPECT_EQ(decomprimi(z, 100'000).value(), dati);  // exactly the cap
    EXPECT_EQ(decomprimi(z, 99'999).error(), ErroreGzip::TroppoGrande);
    EXPECT_EQ(decomprimi(z + "x", 200'000).error(), ErroreGzip::Corrotto);
    EXPECT_EQ(decomprimi(z + z, 300'000).error(), ErroreGzip::Corrotto);
    EXPECT_EQ(decomprimi(z.substr(0, z.size() - 3), 200'000).error(), ErroreGzip::Corrotto);
    std::string bad = z;
    bad[bad.size() - 6] ^= 1;  // checksum
    EXPECT_EQ(decomprimi(bad, 200'000).error(), ErroreGzip::Corrotto);
    EXPECT_EQ(decomprimi(std::string_view("not gzip"), 10).error(), ErroreGzip::Corrotto);
    EXPECT_EQ(decomprimi(std::string_view(""), 10).error(), ErroreGzip::Corrotto);
}

}  // namespace

namespace memoria_gzip {

using qvtest::picco_di;

// Zeros compress about a thousand to one, so a few hundred KiB of input stand for a bomb.
std::string zeri(std::size_t n) {
    return *util::gzip::comprimi(std::string(n, '\0'), 9);
}

TEST(GzipTest, OutputGrowsToTheCapAndNoFurther) {
    if (!qvtest::misure_vere) GTEST_SKIP() << "memory figures under a sanitizer";
    // Refused bombs take the first pass's 16 MiB at most; an accepted output takes its own size
    // (not the doubling of a growing buffer, which reached twice the cap).
    constexpr std::size_t MiB = 1 << 20;
    struct Caso {
        std::size_t uscita, tetto;
        bool accettato;
        long long massimo;
    };
    const std::vector<Caso> casi = {
        {96 * MiB, 64 * MiB, false, 17 * MiB},
        {300 * MiB, 64 * MiB, false, 17 * MiB},
        {64 * MiB, 64 * MiB, true, 64 * MiB + 2 * MiB},
        {40 * MiB + 1, 64 * MiB, true, 40 * MiB + 2 * MiB},
        {5 * MiB, 64 * MiB, true, 17 * MiB},
    };
    for (const auto& c : casi) {
        const std::string z = zeri(c.uscita);
        const auto p = picco_di([&] {
            auto r = util::gzip::decomprimi(z, c.tetto);
            return r ? (r->size() == c.uscita ? 1 : 2) : 0;
        });
        EXPECT_EQ(p.esito, c.accettato ? 1 : 0) << c.uscita;
        EXPECT_GE(p.crescita, 0);
        EXPECT_LE(p.crescita, c.massimo) << c.uscita << " bytes: peak growth " << p.crescita;
    }
}

}  // namespace memoria_gzip
