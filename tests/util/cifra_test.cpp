// Work on streams: SHA-256 and base64 piece by piece equal to the whole, PBKDF2-SHA256 against a
// published vector, AES-256-GCM decrypting what it encrypted whatever the cut and refusing a
// changed byte or tag, and base64 read strictly or as the page's atob reads it.

#include "util/cifra.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace util::cifra;
using util::as_bytes;

// Repeatable bytes: i * 7 alone would repeat every 256 positions, and i / 13 shifts the pattern so
// that misplaced pieces show up as a difference.
std::string campione(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 13);
    return s;
}

TEST(Cifra, StreamsEqualTheWhole) {
    const std::string dati = campione(10'007);
    // Steps of 1, 2 and 64 are not multiples of 3, so the base64 writer has to carry leftover
    // bytes from one call to the next; 64 is also the SHA-256 block size.
    for (std::size_t passo : {std::size_t{1}, std::size_t{2}, std::size_t{64}, dati.size()}) {
        Sha256 sha;
        Base64Scrittore scrittore;
        std::string b64;
        for (std::size_t i = 0; i < dati.size(); i += passo) {
            const auto pezzo = std::string_view(dati).substr(i, passo);
            sha.aggiungi(pezzo);
            scrittore.aggiungi(as_bytes(pezzo), b64);
        }
        // 10,007 bytes leave 2 over after the groups of three, so the last padded group can be
        // written only here.
        scrittore.fine(b64);
        EXPECT_EQ(sha.fine(), util::sha256(dati)) << passo;
        EXPECT_EQ(b64, util::base64_encode(dati)) << passo;
        Base64Lettore lettore;
        std::string indietro;
        // The text is 13,344 characters long, so even the largest step, 10,007, cuts it in two in
        // the middle of a group of four.
        for (std::size_t i = 0; i < b64.size(); i += passo)
            ASSERT_TRUE(lettore.aggiungi(std::string_view(b64).substr(i, passo), indietro));
        EXPECT_TRUE(lettore.fine());
        EXPECT_EQ(indietro, dati) << passo;
    }
}

TEST(Cifra, Base64StrictAndAsAtob) {
    // A refusal can come from either call: a bad character while feeding, or a group still
    // incomplete, as in "YQ", which can be known only at the end.
    auto stretto = [](std::string_view t) -> std::optional<std::string> {
        Base64Lettore l;
        std::string out;
        if (!l.aggiungi(t, out) || !l.fine()) return std::nullopt;
        return out;
    };
    EXPECT_EQ(stretto("YQ=="), "a");
    EXPECT_EQ(stretto("YWI="), "ab");
    EXPECT_EQ(stretto(""), "");
    for (std::string_view no : {"YQ", "YQ=", "Y===", "YQ==YQ==", "YQ=a", "Y Q==", "YQ\n==", "*A=="})
        EXPECT_EQ(stretto(no), std::nullopt) << no;

    auto atob = [](std::string_view t) -> std::optional<std::string> {
        auto b = base64_come_atob(t);
        if (!b) return std::nullopt;
        return std::string(b->begin(), b->end());
    };
    // Here whitespace is dropped and padding may be missing, but padding that is present must
    // complete the group of four: "YQ" passes and "YQ=" does not.
    EXPECT_EQ(atob("YQ"), "a");
    EXPECT_EQ(atob(" Y Q = =\n"), "a");
    EXPECT_EQ(atob("YWI"), "ab");
    for (std::string_view no : {"Y", "YQ=", "YQ===", "Y=Q=", "*A=="})
        EXPECT_EQ(atob(no), std::nullopt) << no;
}

TEST(Cifra, Pbkdf2MatchesThePublishedVector) {
    // RFC 7914, section 11: PBKDF2-HMAC-SHA256 of "passwd" with salt "salt", one iteration.
    auto k = pbkdf2_sha256(as_bytes("passwd"), as_bytes("salt"), 1);
    ASSERT_TRUE(k);
    EXPECT_EQ(util::hex_lower(*k),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    // Zero iterations give no key instead of an underived one.
    EXPECT_FALSE(pbkdf2_sha256(as_bytes("passwd"), as_bytes("salt"), 0));
}

TEST(Cifra, AesGcmDecryptsWhatItEncryptedAndRefusesChanges) {
    std::array<std::uint8_t, 32> chiave{};
    chiave[3] = 9;
    const std::string iv = "dodici byte!";
    const std::string chiaro = campione(5'001);
    auto cifra = AesGcm::crea(AesGcm::Verso::cifra, chiave, as_bytes(iv));
    ASSERT_TRUE(cifra);
    std::string cifrato;
    cifra->aggiungi(as_bytes(chiaro), cifrato);
    ASSERT_TRUE(cifra->fine(cifrato));
    // GCM keeps the length of the text, so the output grows only by the tag, which fine appends
    // after the last encrypted byte.
    ASSERT_EQ(cifrato.size(), chiaro.size() + TAG_GCM);

    // Takes ciphertext and tag as one stream and returns the text only once fine has accepted the
    // tag; on failure whatever was gathered in out is dropped.
    auto decifra = [&](const std::string& dati, std::size_t passo) -> std::optional<std::string> {
        auto d = AesGcm::crea(AesGcm::Verso::decifra, chiave, as_bytes(iv));
        std::string out;
        for (std::size_t i = 0; i < dati.size(); i += passo)
            d->aggiungi(as_bytes(std::string_view(dati).substr(i, passo)), out);
        if (!d->fine(out)) return std::nullopt;
        return out;
    };
    // The decrypter is not told the total length, so it cannot know which bytes are the tag until
    // the stream ends; these steps cut the tag at different places.
    for (std::size_t passo :
         {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, cifrato.size()})
        EXPECT_EQ(decifra(cifrato, passo), chiaro) << passo;
    // The first and last encrypted bytes, then the last byte of the tag.
    for (std::size_t dove : {std::size_t{0}, chiaro.size() - 1, cifrato.size() - 1}) {
        std::string cambiato = cifrato;
        cambiato[dove] ^= 1;
        EXPECT_EQ(decifra(cambiato, 100), std::nullopt) << dove;
    }
    // Fifteen bytes are fewer than a full 16-byte GCM tag, so there is nothing to verify against.
    EXPECT_EQ(decifra(cifrato.substr(0, 15), 4), std::nullopt);
    EXPECT_FALSE(AesGcm::crea(AesGcm::Verso::cifra, chiave, {}));
}

}  // namespace
