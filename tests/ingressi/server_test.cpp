// Starting the server for the application, up to the listeners: each step's failure text, and
// no certificate file touched when there is no address to listen on.

#include "ingressi/server.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/temp_dir.hpp"

namespace {

using namespace ingressi;
using namespace ingressi::server;

Ambiente con(std::vector<Interfaccia> voci, const std::filesystem::path& sysfs) {
    return Ambiente{[voci] { return std::optional(voci); }, [] { return std::optional<Ip>{}; },
                    sysfs};
}

Avvio avvio(const std::filesystem::path& dir, Ambiente amb) {
    Avvio a;
    a.cartella = dir;
    a.porta = 0;
    a.ambiente = std::move(amb);
    a.orologio = std::make_shared<guardie::OrologioFinto>(guardie::OrologioDiSistema{}.unix());
    return a;
}

TEST(AvviaTest, StepFailures) {
    qvtest::TempDir dir;
    const auto dati = dir.path() / "dati";
    // No admissible address: exactly this text, and no file written.
    auto r = avvia(
        avvio(dati, con({{"lo", *Ip::parse("127.0.0.1")}, {"docker0", *Ip::parse("172.17.0.1")}},
                        dir.path() / "sys")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "nessun indirizzo di rete locale");
    EXPECT_FALSE(std::filesystem::exists(dati));

    // No data directory: its text.
    Avvio senza = avvio(dati, {});
    senza.cartella = std::unexpected(std::string("cartella dei dati non determinabile"));
    EXPECT_EQ(avvia(std::move(senza)).error(), "cartella dei dati non determinabile");

    // An address on a physical card: certificates are made, then binding fails here (the address
    // is not this machine's), as a plain bind error.
    const auto sys = dir.path() / "sys";
    std::filesystem::create_directories(sys / "eth0" / "device");
    std::ofstream(sys / "eth0" / "operstate") << "up\n";
    const auto amb = con({{"eth0", *Ip::parse("192.168.77.10")}}, sys);
    auto b = avvia(avvio(dati, amb));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().rfind("192.168.77.10:0: ", 0), 0u) << b.error();
    EXPECT_TRUE(std::filesystem::exists(dati / "ingressi-ca.pem"));
    EXPECT_TRUE(std::filesystem::exists(dati / "ingressi-cert.pem"));

    // A data directory that cannot be made: a certificate failure.
    const auto file = dir.path() / "un-file";
    std::ofstream(file) << "x";
    auto c = avvia(avvio(file / "sotto", amb));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().rfind("certificato: ", 0), 0u) << c.error();
}

}  // namespace
