/*
 * Runs the signature check end to end against keys and signatures made by the real minisign tool,
 * which must be installed for the fixture. The suite creates one folder, two key pairs and one
 * package, shared by its tests; the helper then follows the updater's steps of reading the key,
 * reading the signature, hashing in chunks and verifying. Tests alter one input at a time and,
 * where the reason matters, compare the exact message.
 */
#include "aggiornamenti/firma.hpp"

#include <gtest/gtest.h>

#include "assets/shell_config.hpp"
#include "prova_minisign.hpp"

namespace aggiornamenti {
namespace {

class Firma : public ::testing::Test {
  protected:
    // Runs once for the suite, since each key costs a run of an external program. The package must
    // be on disk before a test asks minisign to sign it.
    static void SetUpTestSuite() {
        dir_ = new prova::Cartella;
        chiave_ = prova::chiave(dir_->path(), "buona");
        altra_ = prova::chiave(dir_->path(), "altra");
        ASSERT_FALSE(chiave_.empty()) << "minisign is needed (scripts/install-deps)";
        prova::scrivi(*dir_ / "pacchetto", contenuto());
    }
    // Deleting the folder object also removes the keys, package and signatures from disk.
    static void TearDownTestSuite() { delete dir_; }
    static std::string contenuto() {
        std::string s;
        // The bytes repeat every 251 positions and include zeros and line ends. Being
        // deterministic, the copy in memory equals the signed file.
        for (int i = 0; i < 100000; ++i) s += static_cast<char>(i * 7 % 251);
        return s;
    }

    // Verifies `data`, fed in chunks of 4096 bytes, against a .minisig text and a key setting.
    static std::expected<void, std::string> controlla(std::string_view data, std::string_view sig,
                                                      std::string_view key) {
        auto k = leggi_chiave(key);
        if (!k) return std::unexpected(k.error());
        auto f = leggi_firma(sig);
        if (!f) return std::unexpected(f.error());
        Blake2b512 h;
        // substr shortens the last chunk: 100000 bytes make 24 full chunks and one of 1696.
        for (std::size_t i = 0; i < data.size(); i += 4096) h.aggiungi(data.substr(i, 4096));
        auto digest = h.fine();
        if (!digest) return std::unexpected(digest.error());
        return verifica(*k, *f, *digest);
    }

    static inline prova::Cartella* dir_ = nullptr;
    static inline std::string chiave_, altra_;
};

TEST_F(Firma, MinisignSignatureVerifies) {
    std::string sig = prova::firma(dir_->path(), "buona", *dir_ / "pacchetto");
    ASSERT_FALSE(sig.empty());
    EXPECT_TRUE(controlla(contenuto(), sig, chiave_).has_value());
    // Windows line ends in the signature file read the same.
    std::string crlf;
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(controlla(contenuto(), crlf, chiave_).has_value());
}

TEST_F(Firma, EveryTamperingIsRefused) {
    std::string sig = prova::firma(dir_->path(), "buona", *dir_ / "pacchetto");
    ASSERT_FALSE(sig.empty());
    std::string changed = contenuto();
    // Flips one bit and keeps the length, so the digest alone can reveal the change.
    changed[54321] ^= 1;
    EXPECT_FALSE(controlla(changed, sig, chiave_).has_value());
    EXPECT_FALSE(controlla(contenuto().substr(1), sig, chiave_).has_value());

    // The same bytes signed by another key (another id), or checked with the other key.
    std::string other = prova::firma(dir_->path(), "altra", *dir_ / "pacchetto");
    // The signature is genuine for these bytes, so the message must name the key as the reason and
    // not a damaged package.
    auto r = controlla(contenuto(), other, chiave_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "il pacchetto è firmato con un'altra chiave");

    // A trusted comment changed after signing.
    std::string altered = sig;
    // The leading newline matters: without it the search would match inside "untrusted comment: "
    // on the first line.
    auto at = altered.find("\ntrusted comment: ");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 18 characters long, so the x becomes the first character of the comment
    // itself. The package signature stays intact; the second signature, which covers the comment,
    // no longer fits.
    altered.insert(at + 18, "x");
    r = controlla(contenuto(), altered, chiave_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "il commento firmato non corrisponde");

    // A legacy signature over the whole file.
    std::string legacy = prova::firma(dir_->path(), "buona", *dir_ / "pacchetto", "-l");
    // minisign's -l signs the file's bytes directly, not their BLAKE2b digest, and the digest is
    // what verifica receives.
    ASSERT_FALSE(legacy.empty());
    r = controlla(contenuto(), legacy, chiave_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "firma del vecchio tipo non accettata");
}

TEST_F(Firma, SignatureFileAndKeyMustRead) {
    // The third text has the right four lines, but QUJD decodes to just three bytes, too short for
    // a signature.
    for (std::string bad : {std::string(""), std::string("untrusted comment: x\n"),
                            std::string("untrusted comment: x\nQUJD\ntrusted comment: y\nQUJD\n"),
                            std::string("hello\nworld\nfoo\nbar\n")})
        EXPECT_FALSE(leggi_firma(bad).has_value()) << bad;
    EXPECT_TRUE(leggi_chiave(chiave_).has_value());
    for (std::string bad : {std::string("not base64!"), util::base64_encode("only one line"),
                            util::base64_encode("untrusted comment: k\nQUJD\n")})
        EXPECT_FALSE(leggi_chiave(bad).has_value()) << bad;
}

// A plain TEST without the fixture, so it needs neither minisign nor the temporary folder.
TEST(ChiaveIncorporata, TheBuiltInKeyReads) {
    // The development key the program ships with until the publisher's own replaces it.
    EXPECT_TRUE(leggi_chiave(assets::updater_pubkey).has_value());
}

}  // namespace

}  // namespace aggiornamenti
