// Address rules over injected interface listings and a fake sysfs folder.

#include "ingressi/indirizzi.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/temp_dir.hpp"

namespace {

using namespace ingressi;
using namespace ingressi::server;

// The parse result is dereferenced unchecked, so pass only literals that Ip::parse accepts.
Ip ip(const char* t) {
    return *Ip::parse(t);
}

TEST(IndirizziTest, PeerAdmission) {
    for (const char* t : {"192.168.1.5", "10.255.0.1", "172.16.0.1", "172.31.255.255", "127.0.0.1",
                          "::1", "::ffff:192.168.1.5"})
        EXPECT_TRUE(ip_ammesso(ip(t))) << t;
    for (const char* t : {"172.32.0.1", "169.254.1.1", "100.64.0.1", "8.8.8.8", "fe80::1",
                          "::192.168.1.5", "::ffff:8.8.8.8"})
        EXPECT_FALSE(ip_ammesso(ip(t))) << t;
    for (const char* t : {"100.64.0.1", "100.127.255.255", "::ffff:100.100.1.1", "10.0.0.1"})
        EXPECT_TRUE(ip_ammesso_postazione(ip(t))) << t;
    for (const char* t : {"100.128.0.1", "100.63.255.255", "8.8.8.8", "fe80::1"})
        EXPECT_FALSE(ip_ammesso_postazione(ip(t))) << t;
}

TEST(IndirizziTest, PhysicalLookingNames) {
    for (const char* n : {"eth0", "enp3s0", "wlp2s0", "lo", "hostvpn", "mytap1"})
        EXPECT_TRUE(nome_fisico(n)) << n;
    // Capitals do not hide a virtual name (VMnet8), and "kube" counts even in the middle of one,
    // whereas "vpn" and "tap" inside hostvpn and mytap1 above do not.
    for (const char* n :
         {"docker0", "br-3f2a", "vethab12", "virbr0", "vboxnet0", "VMnet8", "tailscale0",
          "ztks2abc", "tun0", "wg0", "utun3", "ppp0", "lxcbr0", "cni0", "flannel.1", "my-kube-if"})
        EXPECT_FALSE(nome_fisico(n)) << n;
}

// A sysfs folder with interfaces in the given states; `device` adds the device entry.
class SysfsTest : public ::testing::Test {
  protected:
    void scheda(const std::string& nome, const std::string& stato, bool device) {
        const auto d = dir.path() / nome;
        std::filesystem::create_directories(d);
        // The temporary stream closes at the end of the statement, so the state is on disk before
        // any check reads it.
        std::ofstream(d / "operstate") << stato;
        if (device) std::filesystem::create_directories(d / "device");
    }
    // Both lambdas hold copies of the arguments, so the result stays usable after the call; only
    // the folder it points to belongs to the fixture.
    Ambiente ambiente(std::vector<Interfaccia> voci, std::optional<Ip> pref = std::nullopt) {
        return Ambiente{[voci] { return std::optional(voci); }, [pref] { return pref; },
                        dir.path()};
    }
    qvtest::TempDir dir;
};

TEST_F(SysfsTest, PhysicalCardNeedsUpAndDevice) {
    scheda("eth0", "up\n", true);
    scheda("eth1", "down\n", true);
    scheda("eth2", "up\n", false);
    // This one is up and has a device entry, so its refusal can come from the name alone.
    scheda("docker0", "up\n", true);
    EXPECT_TRUE(scheda_fisica("eth0", dir.path()));
    EXPECT_FALSE(scheda_fisica("eth1", dir.path()));
    EXPECT_FALSE(scheda_fisica("eth2", dir.path()));
    EXPECT_FALSE(scheda_fisica("docker0", dir.path()));
    EXPECT_FALSE(scheda_fisica("eth9", dir.path()));     // no folder
    EXPECT_FALSE(scheda_fisica("../eth0", dir.path()));  // not a name
}

TEST_F(SysfsTest, ListeningAddressesBySwitch) {
    scheda("eth0", "up", true);
    scheda("eth1", "down", true);
    const auto amb = ambiente({{"eth0", ip("192.168.1.10")},
                               {"eth0", ip("192.168.1.10")},
                               {"eth0", ip("fe80::1")},
                               {"eth1", ip("10.0.0.9")},
                               {"lo", ip("127.0.0.1")},
                               {"tailscale0", ip("100.101.102.103")},
                               {"docker0", ip("172.17.0.1")}});
    EXPECT_EQ(indirizzi_ascolto(false, amb), std::vector<Ip>{ip("192.168.1.10")});
    EXPECT_EQ(indirizzi_ascolto(true, amb),
              (std::vector<Ip>{ip("100.101.102.103"), ip("192.168.1.10")}));
    EXPECT_EQ(indirizzi(amb), std::vector<std::string>{"192.168.1.10"});
}

TEST_F(SysfsTest, PreferredAddressIsTheFallback) {
    scheda("eth0", "down", true);
    // The only card fails the test, but the preferred address is one of the machine's.
    auto amb =
        ambiente({{"eth0", ip("192.168.1.20")}, {"wg0", ip("10.8.0.2")}}, ip("192.168.1.20"));
    EXPECT_EQ(indirizzi(amb), std::vector<std::string>{"192.168.1.20"});
    EXPECT_EQ(indirizzi_ascolto(false, amb), std::vector<Ip>{ip("192.168.1.20")});
    // A preferred address that no interface carries, or outside the LAN ranges: none.
    EXPECT_TRUE(indirizzi(ambiente({{"eth0", ip("192.168.1.20")}}, ip("192.168.1.21"))).empty());
    EXPECT_TRUE(indirizzi(ambiente({{"eth0", ip("100.64.0.5")}}, ip("100.64.0.5"))).empty());
    // A failed listing counts as no interfaces.
    Ambiente rotto{[] { return std::optional<std::vector<Interfaccia>>{}; },
                   [] { return std::optional<Ip>{}; }, dir.path()};
    EXPECT_TRUE(indirizzi_ascolto(true, rotto).empty());
}

// The card itself passes the physical test, so the empty result comes from the addresses; with no
// preferred address there is no fallback either.
TEST_F(SysfsTest, LoopbackAndOverlayNeverAmongLanAddresses) {
    scheda("eth0", "up", true);
    EXPECT_TRUE(
        indirizzi(ambiente({{"eth0", ip("100.64.0.5")}, {"eth0", ip("127.0.0.1")}})).empty());
}

TEST(OrdinaTest, PreferredFirstAndLanBeforeOverlay) {
    // One port for all, so the order depends on the addresses alone.
    auto addr = [](const char* t) { return Indirizzo{ip(t), 8787}; };
    std::vector<Indirizzo> v{addr("10.0.0.5"), addr("192.168.1.20"), addr("192.168.1.3")};
    ordina(v, ip("192.168.1.20"));
    EXPECT_EQ(
        v, (std::vector<Indirizzo>{addr("192.168.1.20"), addr("10.0.0.5"), addr("192.168.1.3")}));
    std::vector<Indirizzo> w{addr("100.70.0.1"), addr("192.168.1.20"), addr("10.0.0.5")};
    ordina_per_postazione(w, ip("192.168.1.20"));
    EXPECT_EQ(w,
              (std::vector<Indirizzo>{addr("192.168.1.20"), addr("10.0.0.5"), addr("100.70.0.1")}));
    std::vector<Indirizzo> x{addr("10.0.0.9"), addr("10.0.0.5")};
    ordina(x, std::nullopt);
    EXPECT_EQ(x, (std::vector<Indirizzo>{addr("10.0.0.5"), addr("10.0.0.9")}));
}

TEST(IpTest, TextForms) {
    EXPECT_EQ(ip("10.1.2.3").text(), "10.1.2.3");
    EXPECT_FALSE(Ip::parse("10.1.2"));
    EXPECT_EQ(ip("fe80:0:0:0:0:0:0:1").text(), "fe80::1");
    EXPECT_EQ(ip("::ffff:1.2.3.4").canonical(), ip("1.2.3.4"));
    // The highest IPv4 address sorts below the lowest IPv6 one, so the two families never
    // interleave.
    EXPECT_LT(ip("255.255.255.255"), ip("::"));
}

}  // namespace
