// The local certificate authority and server certificate in a temporary data directory: the
// files and their modes, the fields as the openssl tool reads them, renewal rules, backups.

#include "ingressi/certificato.hpp"
#include "ingressi/guardie.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "fixtures/temp_dir.hpp"

namespace {

using namespace ingressi;
using namespace ingressi::certificato;
namespace fs = std::filesystem;

const std::int64_t NOW = ingressi::guardie::OrologioDiSistema{}.unix();
const std::vector<Ip> ADDR = {*Ip::parse("192.168.1.10")};

std::string leggi(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void scrivi_file(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}
unsigned modo(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}
// The openssl tool's output for a command on a file.
std::string openssl(const std::string& args) {
    std::string out;
    FILE* f = ::popen(("openssl " + args + " 2>&1").c_str(), "r");
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
}

class CertificatoTest : public ::testing::Test {
  protected:
    fs::path f(std::string_view n) const { return dir.path() / std::string(n); }
    Certificati carica(const std::vector<Ip>& a = ADDR, std::int64_t now = NOW) {
        auto c = carica_o_crea(dir.path(), a, now);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        return c ? *c : Certificati{};
    }
    // Replaces the server certificate with one of the given validity, signed by the stored CA.
    void foglia_con(std::int64_t inizio, std::int64_t fine, const std::vector<Ip>& a = ADDR) {
        auto x = dettaglio::crea_foglia_con(a, leggi(f(CA)), leggi(f(CA_CHIAVE)), inizio, fine);
        ASSERT_TRUE(x) << x.error();
        ASSERT_TRUE(scrivi(f(CERT), x->first, false));
        ASSERT_TRUE(scrivi(f(CHIAVE), x->second, true));
    }
    qvtest::TempDir dir;
};

TEST_F(CertificatoTest, FirstStartCreatesFourFilesWithTheirFields) {
    const Certificati c = carica();
    for (auto n : {CA, CA_CHIAVE, CERT, CHIAVE}) EXPECT_TRUE(fs::exists(f(n))) << n;
    EXPECT_EQ(modo(f(CA_CHIAVE)), 0600u);
    EXPECT_EQ(modo(f(CHIAVE)), 0600u);
    EXPECT_FALSE(fs::exists(dir.path() / "ingressi-ca.tmp"));
    EXPECT_EQ(c.radice_pem, leggi(f(CA)));
    EXPECT_EQ(c.certificato_pem, leggi(f(CERT)));
    EXPECT_NE(c.chiave_pem.find("BEGIN PRIVATE KEY"), std::string::npos);  // PKCS#8

    const std::string ca = openssl("x509 -noout -text -in " + f(CA).string());
    for (const char* want :
         {"Subject: CN = quorvi Bravon, O = quorvi", "CA:TRUE, pathlen:0",
          "Certificate Sign, CRL Sign", "IP:10.0.0.0/255.0.0.0", "IP:172.16.0.0/255.240.0.0",
          "IP:192.168.0.0/255.255.0.0", "IP:127.0.0.0/255.0.0.0", "DNS:localhost",
          "ecdsa-with-SHA256", "prime256v1"})
        EXPECT_NE(ca.find(want), std::string::npos) << want << "\n" << ca;
    const std::string leaf = openssl("x509 -noout -text -in " + f(CERT).string());
    for (const char* want :
         {"Subject: CN = quorvi Bravon - ingressi", "Issuer: CN = quorvi Bravon, O = quorvi",
          "CA:FALSE", "Digital Signature", "TLS Web Server Authentication",
          "DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.1.10",
          "X509v3 Authority Key Identifier"})
        EXPECT_NE(leaf.find(want), std::string::npos) << want << "\n" << leaf;
    EXPECT_NE(openssl("verify -CAfile " + f(CA).string() + " " + f(CERT).string()).find(": OK"),
              std::string::npos);

    // Validity: the authority from 30 days before the build day (00:00 UTC), whatever the clock,
    // to 3650 days after today; the server certificate from yesterday 00:00 UTC to 800 days
    // after today.
    const auto d = dati(c.radice_pem).value();
    const std::int64_t oggi = NOW - NOW % 86400;
    EXPECT_EQ(d.inizio, GIORNO_COSTRUZIONE - 30 * 86400LL);
    EXPECT_EQ(d.inizio, inizio_sicuro());
    EXPECT_EQ(d.fine, oggi + 3650 * 86400LL);
    EXPECT_TRUE(d.autorita);
    const auto l = dati(c.certificato_pem).value();
    EXPECT_EQ(l.inizio, oggi - 86400);
    EXPECT_EQ(l.fine - l.inizio, 801 * 86400LL);
    EXPECT_TRUE(l.uso_server);
    EXPECT_FALSE(l.autorita);

    const std::string fp = impronta(c.radice_pem).value();
    EXPECT_EQ(fp.size(), 95u);
    EXPECT_EQ(fp.find_first_not_of("0123456789ABCDEF:"), std::string::npos);
    EXPECT_EQ(fp[2], ':');
    EXPECT_EQ(c.catena().value().size(), 2u);
    EXPECT_EQ(c.catena().value()[1], c.radice_der().value());
}

TEST_F(CertificatoTest, SerialsArePositiveAndDifferAcrossRegenerations) {
    carica();
    const std::string s1 = openssl("x509 -noout -serial -in " + f(CA).string());
    ASSERT_TRUE(rigenera_radice(dir.path(), ADDR, NOW));
    const std::string s2 = openssl("x509 -noout -serial -in " + f(CA).string());
    ASSERT_EQ(s1.rfind("serial=", 0), 0u) << s1;
    EXPECT_NE(s1, s2);
    EXPECT_NE(s1, "serial=00\n");
    // Top bit clear: the first hex digit is below 8 (16 bytes, 32 digits, or fewer when leading
    // zero bytes drop).
    const std::string hex = s1.substr(7, s1.find('\n') - 7);
    EXPECT_LE(hex.size(), 32u);
    if (hex.size() == 32) {
        EXPECT_LT(hex[0], '8');
    }
    const std::string ls = openssl("x509 -noout -serial -in " + f(CERT).string());
    EXPECT_NE(ls, "serial=00\n");
}

TEST_F(CertificatoTest, SecondStartKeepsEverythingAndTightensKeyModes) {
    carica();
    const std::string ca = leggi(f(CA)), cert = leggi(f(CERT));
    ::chmod(f(CA_CHIAVE).c_str(), 0644);
    ::chmod(f(CHIAVE).c_str(), 0644);
    carica();
    EXPECT_EQ(leggi(f(CA)), ca);
    EXPECT_EQ(leggi(f(CERT)), cert);
    EXPECT_EQ(modo(f(CA_CHIAVE)), 0600u);
    EXPECT_EQ(modo(f(CHIAVE)), 0600u);
    // A removed address does not renew; a new one does.
    carica({});
    EXPECT_EQ(leggi(f(CERT)), cert);
    carica({*Ip::parse("192.168.1.10"), *Ip::parse("10.1.2.3")});
    EXPECT_NE(leggi(f(CERT)), cert);
    EXPECT_EQ(leggi(f(CA)), ca);
}

TEST_F(CertificatoTest, ServerCertificateRenewalByRemainingAndTotalLife) {
    carica();
    const std::int64_t day = 86400;
    struct Case {
        const char* name;
        std::int64_t inizio, fine;
        bool rinnovato;
    };
    const std::vector<Case> cases = {
        {"29 days left", NOW - 700 * day, NOW + 29 * day, true},
        {"31 days left", NOW - 700 * day, NOW + 31 * day, false},
        {"826-day life", NOW - day, NOW + 825 * day, true},
        {"801-day life", NOW - day, NOW + 800 * day, false},
        {"not yet valid (made while the clock was 3 days ahead)", NOW + 2 * day, NOW + 802 * day,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        foglia_con(c.inizio, c.fine);
        const std::string prima = leggi(f(CERT));
        carica();
        EXPECT_EQ(leggi(f(CERT)) != prima, c.rinnovato);
    }
}

// A clock before the program could exist is wrong: the start keeps the server certificate as it
// is, even for an address it does not name; a regeneration of either certificate makes nothing;
// without a server certificate to keep, or in an empty directory, the start fails saying why,
// and writes nothing.
TEST_F(CertificatoTest, AClockBeforeTheProgramMakesNothing) {
    carica();
    const std::string ca = leggi(f(CA)), cert = leggi(f(CERT));
    const std::int64_t nel_2020 = 1'577'836'800;
    const Certificati tenuti = carica({*Ip::parse("10.1.2.3")}, nel_2020);
    EXPECT_EQ(tenuti.certificato_pem, cert);
    EXPECT_EQ(tenuti.radice_pem, ca);
    EXPECT_EQ(leggi(f(CERT)), cert);
    EXPECT_EQ(leggi(f(CA)), ca);
    EXPECT_EQ(giudica(validita(cert).value(), nel_2020), Giudizio::orologio_indietro);

    const std::int64_t prima = inizio_sicuro() - 1;
    for (const auto& r :
         {rigenera(dir.path(), ADDR, prima), rigenera_radice(dir.path(), ADDR, prima)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), orologio_indietro(prima));
        EXPECT_TRUE(r.error().starts_with("data e ora di questo computer sbagliate: segnano "))
            << r.error();
    }
    EXPECT_EQ(leggi(f(CERT)), cert);
    EXPECT_EQ(leggi(f(CA)), ca);
    EXPECT_FALSE(fs::exists(dir.path() / "ingressi-ca.pem.bak"));

    fs::remove(f(CERT));
    auto senza = carica_o_crea(dir.path(), ADDR, nel_2020);
    ASSERT_FALSE(senza);
    EXPECT_TRUE(senza.error().starts_with(orologio_indietro(nel_2020))) << senza.error();
    EXPECT_FALSE(fs::exists(f(CERT)));
    EXPECT_EQ(leggi(f(CA)), ca);
    // The clock put right: a new one.
    carica();
    EXPECT_TRUE(fs::exists(f(CERT)));
    EXPECT_EQ(leggi(f(CA)), ca);

    qvtest::TempDir vuota;
    auto prima_volta = carica_o_crea(vuota.path(), ADDR, nel_2020);
    ASSERT_FALSE(prima_volta);
    EXPECT_TRUE(fs::is_empty(vuota.path()));
}

// A first start (or a new authority) while the clock is 3 days or 3 years ahead: once the clock is
// right the authority is valid, the server certificate it made is made again at the next start
// (not yet valid), under the same authority, and a client of the right date accepts the chain.
TEST_F(CertificatoTest, AnAuthorityMadeWhileTheClockWasAheadIsValidOnceItIsRight) {
    const std::int64_t day = 86400;
    for (const std::int64_t avanti : {3 * day, 3 * 365 * day}) {
        SCOPED_TRACE(avanti);
        qvtest::TempDir d;
        for (const bool nuova : {false, true}) {
            const auto fatti = nuova ? rigenera_radice(d.path(), ADDR, NOW + avanti)
                                     : carica_o_crea(d.path(), ADDR, NOW + avanti);
            ASSERT_TRUE(fatti) << fatti.error();
            const auto radice = validita(fatti->radice_pem).value();
            EXPECT_EQ(radice.inizio, inizio_sicuro());
            EXPECT_EQ(radice.fine, NOW + avanti - (NOW + avanti) % day + 3650 * day);
            EXPECT_FALSE(radice_futura(radice, NOW));
            EXPECT_EQ(giudica(validita(fatti->certificato_pem).value(), NOW), Giudizio::da_rifare);

            auto dopo = carica_o_crea(d.path(), ADDR, NOW);
            ASSERT_TRUE(dopo) << dopo.error();
            EXPECT_EQ(dopo->radice_pem, fatti->radice_pem);
            EXPECT_NE(dopo->certificato_pem, fatti->certificato_pem);
            EXPECT_EQ(giudica(validita(dopo->certificato_pem).value(), NOW), Giudizio::buona);
            EXPECT_TRUE(copre(dopo->certificato_pem, dopo->radice_pem, ADDR, NOW));
            const fs::path ca = d.path() / std::string(CA), cert = d.path() / std::string(CERT);
            EXPECT_NE(openssl("verify -CAfile " + ca.string() + " " + cert.string()).find(": OK"),
                      std::string::npos);
        }
    }
}

// An authority made under the earlier rule while the clock was ahead starts after a right clock:
// told by radice_futura, its server certificate made again once (not every start), and only a new
// authority is valid at once.
TEST_F(CertificatoTest, AnAuthorityOfTheEarlierRuleStartingAfterTheClockIsTold) {
    const std::int64_t day = 86400;
    auto vecchia = dettaglio::crea_radice_con(NOW + 2 * day, NOW + 3652 * day);
    ASSERT_TRUE(vecchia);
    scrivi_file(f(CA), vecchia->first);
    scrivi_file(f(CA_CHIAVE), vecchia->second);
    foglia_con(NOW + 2 * day, NOW + 802 * day);
    EXPECT_TRUE(radice_futura(validita(vecchia->first).value(), NOW));
    EXPECT_FALSE(radice_futura(validita(vecchia->first).value(), NOW + 2 * day));
    EXPECT_FALSE(radice_futura(validita(vecchia->first).value(), inizio_sicuro() - 1));

    const Certificati prima = carica();
    EXPECT_EQ(prima.radice_pem, vecchia->first);
    EXPECT_EQ(giudica(validita(prima.certificato_pem).value(), NOW), Giudizio::buona);
    EXPECT_EQ(carica().certificato_pem, prima.certificato_pem);

    const Certificati nuova = rigenera_radice(dir.path(), ADDR, NOW).value();
    EXPECT_FALSE(radice_futura(validita(nuova.radice_pem).value(), NOW));
    EXPECT_TRUE(copre(nuova.certificato_pem, nuova.radice_pem, ADDR, NOW));
    EXPECT_EQ(leggi(dir.path() / "ingressi-ca.pem.bak"), vecchia->first);
}

TEST(Giudizio, OfTheServedCertificateByTheClock) {
    const std::int64_t day = 86400;
    // The build day is a past midnight (the test runs after the build).
    EXPECT_EQ(GIORNO_COSTRUZIONE % day, 0);
    EXPECT_LE(GIORNO_COSTRUZIONE, NOW);
    EXPECT_EQ(inizio_sicuro(), GIORNO_COSTRUZIONE - 30 * day);
    const Validita foglia{NOW - day, NOW + 800 * day};
    EXPECT_EQ(giudica(foglia, NOW), Giudizio::buona);
    EXPECT_EQ(giudica(foglia, NOW + 769 * day), Giudizio::buona);
    EXPECT_EQ(giudica(foglia, NOW + 770 * day), Giudizio::da_rifare);  // 30 days left
    EXPECT_EQ(giudica(foglia, NOW + 801 * day), Giudizio::da_rifare);  // expired
    EXPECT_EQ(giudica(foglia, NOW - 2 * day), Giudizio::da_rifare);    // not yet valid
    EXPECT_EQ(giudica(foglia, inizio_sicuro()), Giudizio::da_rifare);
    EXPECT_EQ(giudica(foglia, inizio_sicuro() - 1), Giudizio::orologio_indietro);
    EXPECT_EQ(giudica(Validita{inizio_sicuro() - 10 * day, NOW}, inizio_sicuro() - 1),
              Giudizio::orologio_indietro);
}

TEST_F(CertificatoTest, CoverageFollowsTheAuthoritysNameConstraints) {
    const Certificati c = carica();
    EXPECT_TRUE(copre(c.certificato_pem, c.radice_pem, ADDR, NOW));
    EXPECT_FALSE(copre(c.certificato_pem, c.radice_pem, {*Ip::parse("10.9.9.9")}, NOW));
    // A certificate naming an address outside the permitted ranges never validates.
    auto fuori = dettaglio::crea_foglia_con({*Ip::parse("8.8.8.8")}, leggi(f(CA)),
                                            leggi(f(CA_CHIAVE)), NOW - 86400, NOW + 86400 * 100);
    ASSERT_TRUE(fuori);
    EXPECT_FALSE(copre(fuori->first, c.radice_pem, {*Ip::parse("8.8.8.8")}, NOW));
    EXPECT_TRUE(coppia(fuori->first, fuori->second));
    EXPECT_FALSE(coppia(fuori->first, c.chiave_pem));
    // Another authority is not trusted.
    auto altra = dettaglio::crea_radice_con(NOW - 86400, NOW + 86400 * 100);
    ASSERT_TRUE(altra);
    EXPECT_FALSE(copre(c.certificato_pem, altra->first, ADDR, NOW));
    // Outside its validity.
    EXPECT_FALSE(copre(c.certificato_pem, c.radice_pem, ADDR, NOW + 86400LL * 900));
}

TEST_F(CertificatoTest, MismatchedAuthorityIsReplacedAndBackedUp) {
    carica();
    const std::string cert = leggi(f(CA));
    auto altra = dettaglio::crea_radice_con(NOW - 86400, NOW + 86400 * 100);
    ASSERT_TRUE(altra);
    scrivi_file(f(CA_CHIAVE), altra->second);
    const Certificati c = carica();
    EXPECT_NE(leggi(f(CA)), cert);
    EXPECT_EQ(leggi(dir.path() / "ingressi-ca.pem.bak"), cert);
    EXPECT_EQ(leggi(dir.path() / "ingressi-ca-key.pem.bak"), altra->second);
    EXPECT_EQ(modo(dir.path() / "ingressi-ca-key.pem.bak"), 0600u);
    EXPECT_TRUE(copre(c.certificato_pem, c.radice_pem, ADDR, NOW));  // new leaf under the new CA
}

TEST_F(CertificatoTest, NonUtf8AuthorityIsBackedUpByteForByte) {
    carica();
    const std::string rotto = std::string("\xff\xfe garbage \x80", 13);
    scrivi_file(f(CA), rotto);
    const std::string chiave = leggi(f(CA_CHIAVE));
    carica();
    EXPECT_EQ(leggi(dir.path() / "ingressi-ca.pem.bak"), rotto);
    EXPECT_EQ(leggi(dir.path() / "ingressi-ca-key.pem.bak"), chiave);
    EXPECT_TRUE(radice_valida(dir.path()).value().has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "ingressi-ca.pem.tmp"));
}

TEST_F(CertificatoTest, ExpiredAuthorityIsReplaced) {
    auto vecchia = dettaglio::crea_radice_con(NOW - 86400 * 10, NOW - 1);
    ASSERT_TRUE(vecchia);
    scrivi_file(f(CA), vecchia->first);
    scrivi_file(f(CA_CHIAVE), vecchia->second);
    carica();
    EXPECT_NE(leggi(f(CA)), vecchia->first);
    EXPECT_EQ(leggi(dir.path() / "ingressi-ca.pem.bak"), vecchia->first);
}

TEST_F(CertificatoTest, ExpiryDateIsUtc) {
    carica();
    auto x = dettaglio::crea_foglia_con(ADDR, leggi(f(CA)), leggi(f(CA_CHIAVE)), NOW - 86400,
                                        1'800'000'000 - 1'800'000'000 % 86400);
    ASSERT_TRUE(x);
    EXPECT_EQ(scadenza(x->first).value(), "2027-01-15");
    EXPECT_EQ(der("nonsense").error().rfind("certificato illeggibile: ", 0), 0u);
}

TEST_F(CertificatoTest, FilesThroughTmpWithExclusiveCreate) {
    const fs::path p = dir.path() / "ingressi-ca.pem.bak";
    scrivi_file(dir.path() / "ingressi-ca.pem.tmp", "stale");  // a leftover is removed first
    ASSERT_TRUE(scrivi(p, "abc", true));
    EXPECT_EQ(leggi(p), "abc");
    EXPECT_EQ(modo(p), 0600u);
    EXPECT_FALSE(fs::exists(dir.path() / "ingressi-ca.pem.tmp"));
    EXPECT_FALSE(leggi_file(dir.path() / "missing").value().has_value());
    scrivi_file(dir.path() / "bad", "\xff");
    EXPECT_EQ(leggi_file(dir.path() / "bad").value(), std::optional<std::string>(""));
    const auto fallita = scrivi(dir.path() / "no" / "such.pem", "x", false);
    ASSERT_FALSE(fallita);
    EXPECT_NE(fallita.error().find("such.tmp: "), std::string::npos);
}

}  // namespace
