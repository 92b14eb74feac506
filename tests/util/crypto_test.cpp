/*
 * Checks the digest, encoding, random and comparison helpers against fixed values and by round
 * trip. Digests are compared through hex_lower, so a fault there would show up in the digest tests
 * too. The base64 here is the padded form, and its decoder insists on the padding.
 */
#include "util/crypto.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Crypto, KnownDigests) {
    EXPECT_EQ(util::hex_lower(util::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(util::hex_lower(util::hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 4231 test case 6: a key longer than the block is hashed first.
    std::string long_key(131, '\xaa');
    EXPECT_EQ(util::hex_lower(util::hmac_sha256(
                  long_key, "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Crypto, Base64RoundTripAndRejects) {
    // Lengths 0 to 6 cover the three possible sizes of the final group, each at least twice.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto enc = util::base64_encode(s);
        auto dec = util::base64_decode(enc);
        ASSERT_TRUE(dec) << s;
        EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
    }
    EXPECT_EQ(util::base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(util::base64_encode("fo"), "Zm8=");
    // Missing padding, padding before data, a space, a single data character, and data after a
    // padded group.
    for (const char* bad : {"Zm8", "Zm=8", "Zm 8", "Z===", "Zm8=Zm8="}) {
        EXPECT_FALSE(util::base64_decode(bad)) << bad;
    }
}

TEST(Crypto, HexAndRandom) {
    auto b = util::hex_decode("00ff10Ab");
    ASSERT_TRUE(b);
    EXPECT_EQ(util::hex_lower(*b), "00ff10ab");
    // An odd number of digits leaves half a byte.
    EXPECT_FALSE(util::hex_decode("abc"));
    EXPECT_FALSE(util::hex_decode("zz"));
    // Two draws of 16 bytes coincide with probability 2^-128, so inequality is a stable check;
    // each byte gives two digits, hence 32.
    auto r1 = util::random_hex(16), r2 = util::random_hex(16);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->size(), 32u);
    EXPECT_NE(*r1, *r2);
    EXPECT_TRUE(util::constant_time_equal("abc", "abc"));
    EXPECT_FALSE(util::constant_time_equal("abc", "abd"));
    EXPECT_FALSE(util::constant_time_equal("abc", "ab"));
}

}  // namespace
