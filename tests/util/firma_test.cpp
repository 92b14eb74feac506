// The signing text and signature of device requests, against values computed independently
// (Python's hmac and hashlib).

#include "util/firma.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/crypto.hpp"

namespace {

const std::string EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string KEY32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(TestoFirmato, FiveLinesWithoutAFinalLineFeed) {
    EXPECT_EQ(util::testo_firmato("POST", "/api/visit", "2026-01-05T08:30:00", "42", {}),
              "POST\n/api/visit\n2026-01-05T08:30:00\n42\n" + EMPTY_SHA);
    const std::string corpo = "{\"code\":\"x\"}";
    EXPECT_EQ(util::testo_firmato("POST", "/api/visits/batch", "t", "1", util::as_bytes(corpo)),
              "POST\n/api/visits/batch\nt\n1\n" + util::hex_lower(util::sha256(corpo)));
}

TEST(Firma, HmacOverTheTextWithTheDecodedSecret) {
    struct Case {
        std::string segreto;
        std::string atteso;
    };
    const Case cases[] = {
        {KEY32, "1eec8509eaf3c179221ca7c8e072582e02f9ba69f964aeb750b8adc55d488b69"},
        // Either letter case decodes to the same key.
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "1eec8509eaf3c179221ca7c8e072582e02f9ba69f964aeb750b8adc55d488b69"},
        // Odd length or a non-hexadecimal character: the empty key.
        {KEY32 + "0", "cea80671fa2d45e9d15e560c0ae22442ce3c186681d2c5a277e0f8368d519cd2"},
        {"zz", "cea80671fa2d45e9d15e560c0ae22442ce3c186681d2c5a277e0f8368d519cd2"},
        {"", "cea80671fa2d45e9d15e560c0ae22442ce3c186681d2c5a277e0f8368d519cd2"},
        // A key of 65 bytes is hashed first.
        {KEY32 + "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40",
         "132da06618c7d2c80b10d04db19321aa8307d0c8d13074fa16a78befd8ac91d6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::firma(c.segreto, "POST", "/api/visit", "2026-01-05T08:30:00", 42, {}),
                  c.atteso)
            << c.segreto;
}

}  // namespace
