// The quoting of a value in an error message: whole up to its bound, else cut before the bound
// between whole characters and followed by an ellipsis.

#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(Citazione, WholeUpToTheBoundThenCutBetweenWholeCharacters) {
    constexpr std::size_t m = util::CITAZIONE_MASSIMA;
    EXPECT_EQ(util::citazione(""), "");
    const std::string esatto(m, 'a');
    EXPECT_EQ(util::citazione(esatto), esatto);
    EXPECT_EQ(util::citazione(esatto + "b"), esatto + "\u2026");
    // A character of two, three or four bytes that would straddle the bound is left out whole;
    // one that ends at the bound stays.
    for (std::string_view c : {"\u00e8", "\u20ac", "\U0001F600"}) {
        for (std::size_t prima = m - c.size() + 1; prima < m; ++prima) {
            const std::string s = std::string(prima, 'a') + std::string(c) + "zz";
            EXPECT_EQ(util::citazione(s), std::string(prima, 'a') + "\u2026") << c << " " << prima;
        }
        const std::string fino = std::string(m - c.size(), 'a') + std::string(c);
        EXPECT_EQ(util::citazione(fino + "z"), fino + "\u2026") << c;
    }
    EXPECT_EQ(util::citazione("abcdef", 3), "abc\u2026");
    EXPECT_EQ(util::citazione(std::string(1'000'000, 'x')).size(), m + 3);
}

}  // namespace
