/*
 * Pins the exact text codifica yields for one fixed value: a prefix, then unpadded base64url of
 * JSON with members in the order h, p, c, f.
 */
#include "postazioni/codice.hpp"

#include <gtest/gtest.h>

#include "util/base64url.hpp"

namespace {

using postazioni::codice::CodiceCollegamento;

TEST(CodiceCollegamento, EncodesCompactJsonInOrderBehindThePrefix) {
    CodiceCollegamento k{
        {"192.168.1.10", "10.0.0.2"}, 8787, "0123456789abcdef0123456789abcdef", "AB:CD:EF"};
    std::string testo = postazioni::codice::codifica(k);
    ASSERT_TRUE(testo.starts_with("qvpost1."));
    EXPECT_EQ(testo.find_first_of("=+/ \t\r\n"), std::string::npos);
    // "qvpost1." is eight characters long, so substr(8) leaves just the payload.
    auto payload = util::base64url_decode(std::string_view(testo).substr(8));
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::string(payload->begin(), payload->end()),
              R"({"h":["192.168.1.10","10.0.0.2"],"p":8787,"c":"0123456789abcdef0123456789abcdef",)"
              R"("f":"AB:CD:EF"})");
}

}  // namespace
