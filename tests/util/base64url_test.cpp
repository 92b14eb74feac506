/*
 * Checks unpadded URL-safe base64 in both directions: fixed vectors, byte runs encoded and decoded
 * back, and texts the decoder must refuse.
 */
#include "util/base64url.hpp"

#include <gtest/gtest.h>

namespace {

std::string testo(const util::Bytes& b) {
    return {b.begin(), b.end()};
}

TEST(Base64Url, KnownVectorsAndRoundTrip) {
    // RFC 4648 vectors without their padding.
    const std::pair<const char*, const char*> casi[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [chiaro, codificato] : casi) {
        EXPECT_EQ(util::base64url_encode(std::string_view(chiaro)), codificato);
        auto d = util::base64url_decode(codificato);
        ASSERT_TRUE(d) << codificato;
        EXPECT_EQ(testo(*d), chiaro);
    }
    // The two characters that differ from the standard alphabet.
    std::string alti = "\xfb\xff\xbf";
    // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63.
    EXPECT_EQ(util::base64url_encode(alti), "-_-_");
    util::Bytes tutti(256);
    for (int i = 0; i < 256; ++i) tutti[i] = static_cast<std::uint8_t>(i);
    // Lengths 0, 37, 74 up to 222 leave remainders 0, 1 and 2 modulo 3 in turn, so each shape of
    // final group is met.
    for (std::size_t n = 0; n <= tutti.size(); n += 37) {
        std::span<const std::uint8_t> pezzo(tutti.data(), n);
        auto e = util::base64url_encode(pezzo);
        EXPECT_EQ(e.find_first_of("=+/ \n"), std::string::npos);
        auto d = util::base64url_decode(e);
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, util::Bytes(pezzo.begin(), pezzo.end()));
    }
}

TEST(Base64Url, RejectsWhatNoEncodingProduces) {
    // A lone last character (Z, Zm9vY) carries six bits, less than a byte; Zh and Zm9 leave
    // non-zero bits after the last whole byte, where the encoder writes Zg and Zm8.
    for (const char* bad : {"Zm8=", "Zg==", "+/+/", "Zm 8", "Z", "Zm9vY", "Zh", "Zm9", "Zm\n9v"}) {
        EXPECT_FALSE(util::base64url_decode(bad)) << bad;
    }
}

}  // namespace
