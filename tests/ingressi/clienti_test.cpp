// Real clients against the server on 127.0.0.1: curl downloads the authority over TLS 1.2 and
// 1.3 trusting only ingressi-ca.pem; openssl s_client sees the chain [leaf, CA] and verifies it
// for the IP address; TLS 1.1 is refused.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "server_prova.hpp"

namespace {

using namespace qvtest;

// Output (stdout and stderr) and exit status of a shell command.
std::pair<std::string, int> esegui(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return {out, -1};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const int st = ::pclose(f);
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

class ClientiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto x = s.avvia();
        ASSERT_TRUE(x) << x.error();
        g = std::move(*x);
        porta = g->locali().at(0).porta;
    }
    void TearDown() override {
        if (g) {
            EXPECT_TRUE(attendi([&] { return g->posti()->totale() == 0; }));
        }
    }
    ServerProva s;
    std::unique_ptr<ingressi::http::Gestore> g;
    std::uint16_t porta = 0;
};

TEST_F(ClientiTest, CurlDownloadsTheAuthorityOverTls12And13) {
    for (const char* v : {"--tlsv1.2 --tls-max 1.2", "--tlsv1.3"}) {
        SCOPED_TRACE(v);
        const auto file = s.dir.path() / "scaricato.crt";
        const auto [out, rc] = esegui(fmt::format(
            "curl -sS --max-time 10 {} --cacert {} -D - -o {} https://127.0.0.1:{}/certificato", v,
            s.ca_file().string(), file.string(), porta));
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
        EXPECT_NE(out.find("Content-Disposition: attachment; filename=\"quorvi-bravon.crt\""),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Content-Type: application/x-x509-ca-cert"), std::string::npos);
        std::ifstream in(file, std::ios::binary);
        const std::string der{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(der, s.cert.radice_der().value());
    }
}

TEST_F(ClientiTest, OpensslSeesTheChainAndVerifiesTheAddress) {
    const auto [out, rc] = esegui(fmt::format(
        "openssl s_client -connect 127.0.0.1:{} -CAfile {} -verify_ip 127.0.0.1 -showcerts "
        "</dev/null",
        porta, s.ca_file().string()));
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find(" 0 s:CN = quorvi Bravon - ingressi"), std::string::npos) << out;
    EXPECT_NE(out.find(" 1 s:CN = quorvi Bravon, O = quorvi"), std::string::npos) << out;
    (void)rc;
    const auto [old, rc11] = esegui(fmt::format(
        "openssl s_client -connect 127.0.0.1:{} -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' </dev/null",
        porta));
    EXPECT_NE(rc11, 0) << old;
    // The server's own refusal, not the client's.
    EXPECT_NE(old.find("alert protocol version"), std::string::npos) << old;
}

}  // namespace
