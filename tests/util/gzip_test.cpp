// Gzip members in memory: the written header, round trips, the output cap with its probe byte,
// trailing bytes and second members.

#include "util/gzip.hpp"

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
