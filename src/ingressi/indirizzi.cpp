/*
 * Decides from the interface list, sysfs and the routing table which addresses the server may
 * listen on, which peer addresses are admitted and in which order its own addresses are offered.
 * The range tests are the base on which the peer rules and interface filters rest. An interface
 * counts as a physical card by its name and its sysfs entries together. `indirizzi` collects the
 * LAN addresses of such cards, or falls back to the preferred address, and `indirizzi_ascolto`
 * joins that result to what its own filter picks. Nothing is cached: each call reads the machine
 * afresh through `Ambiente`.
 */
#include "ingressi/indirizzi.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <tuple>

namespace ingressi::server {

namespace {

// Compared with lower-cased names, so an entry must be lower case. Its length matters too: see
// `nome_fisico`.
constexpr std::array<std::string_view, 29> MARCATORI = {
    "docker",    "br-",     "veth",      "virbr",     "vbox",     "virtualbox", "vmnet",  "vmware",
    "vethernet", "hyper-v", "wsl",       "tailscale", "zerotier", "zt",         "tun",    "tap",
    "wg",        "utun",    "ppp",       "vpn",       "lxc",      "lxd",        "podman", "cni",
    "flannel",   "kube",    "bluetooth", "npcap",     "loopback"};

std::string minuscolo(std::string_view s) {
    std::string o(s);
    for (char& c : o)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return o;
}

// These prefixes are also in MARCATORI, so such an interface fails `nome_fisico` and gets past
// `scegli_ascolto` only through this test.
bool overlay_nome(std::string_view nome) {
    const std::string n = minuscolo(nome);
    return n.starts_with("tailscale") || n.starts_with("zerotier") || n.starts_with("zt");
}

std::optional<std::vector<Interfaccia>> elenco_sistema() {
    ifaddrs* lista = nullptr;
    if (::getifaddrs(&lista) != 0) return std::nullopt;
    std::vector<Interfaccia> out;
    for (ifaddrs* p = lista; p; p = p->ifa_next) {
        // An interface without an address has a null `ifa_addr`. Families other than IPv4 and IPv6
        // drop out in `from_sockaddr`, and an interface with several addresses yields several
        // entries.
        if (!p->ifa_name || !p->ifa_addr) continue;
        if (auto ip = Ip::from_sockaddr(p->ifa_addr)) out.push_back({p->ifa_name, *ip});
    }
    ::freeifaddrs(lista);
    return out;
}

// The IPv4 address of the interface that carries the default route (/proc/net/route); nothing
// is sent anywhere to find it.
std::optional<Ip> preferito_sistema() {
    std::ifstream in("/proc/net/route");
    std::string riga, nome;
    std::getline(in, riga);  // header
    while (std::getline(in, riga)) {
        std::istringstream s(riga);
        std::string iface, dest;
        if (!(s >> iface >> dest)) continue;
        // An all-zero destination is the default route; the first such row wins, whatever its
        // metric. Without one `nome` stays empty and there is no preferred address.
        if (dest == "00000000") {
            nome = iface;
            break;
        }
    }
    if (nome.empty()) return std::nullopt;
    auto lista = elenco_sistema();
    if (!lista) return std::nullopt;
    for (const auto& i : *lista)
        if (i.nome == nome && i.ip.is_v4()) return i.ip;
    return std::nullopt;
}

}  // namespace

Ambiente Ambiente::sistema() {
    return Ambiente{elenco_sistema, preferito_sistema, "/sys/class/net"};
}

bool in_lan(const Ip& ip) {
    return ip.in(rete(10), 8) || ip.in(rete(172, 16), 12) || ip.in(rete(192, 168), 16);
}
bool in_overlay(const Ip& ip) {
    return ip.in(rete(100, 64), 10);
}
bool in_locale(const Ip& ip) {
    return in_lan(ip) || ip.in(rete(127), 8) || in_overlay(ip);
}

bool ip_ammesso(const Ip& ip) {
    if (ip.is_v4()) return in_lan(ip) || ip.in(rete(127), 8);
    std::array<std::uint8_t, 16> uno{};
    uno[15] = 1;
    if (ip.bytes() == uno) return true;
    auto m = ip.mapped_v4();
    return m && ip_ammesso(*m);
}

bool ip_ammesso_postazione(const Ip& ip) {
    if (ip_ammesso(ip)) return true;
    // Unmapped first, because `Ip::in` answers false for any IPv6 address.
    const Ip v4 = ip.canonical();
    return v4.is_v4() && in_overlay(v4);
}

bool nome_fisico(std::string_view nome) {
    const std::string n = minuscolo(nome);
    for (std::string_view m : MARCATORI) {
        if (n.starts_with(m)) return false;
        // Markers under four characters count only as a prefix, since they could turn up inside
        // unrelated names: "wg0" is refused, "swg0" is not, while "my-docker0" is refused for the
        // "docker" inside it.
        if (m.size() >= 4 && n.find(m) != std::string::npos) return false;
    }
    return true;
}

bool scheda_fisica(std::string_view nome, const std::filesystem::path& sysfs) {
    // The name becomes one path component below `sysfs`, so it must not be able to lead elsewhere.
    if (nome.empty() || nome.find('/') != std::string_view::npos || nome == "." || nome == "..")
        return false;
    const auto dir = sysfs / std::string(nome);
    std::ifstream in(dir / "operstate");
    if (!in) return false;
    std::string stato((std::istreambuf_iterator<char>(in)), {});
    auto a = stato.find_first_not_of(" \t\r\n");
    auto b = stato.find_last_not_of(" \t\r\n");
    // The sysfs text ends in a newline, hence the trimming: "up\n" passes, "down" and "unknown" do
    // not.
    if (a == std::string::npos || stato.substr(a, b - a + 1) != "up") return false;
    if (!nome_fisico(nome)) return false;
    std::error_code ec;
    // `symlink_status` looks at the entry itself without following it, and with `ec` an error
    // gives false instead of an exception.
    return std::filesystem::exists(std::filesystem::symlink_status(dir / "device", ec));
}

bool scegli_ascolto(std::string_view nome, const Ip& ip, bool postazioni) {
    if (!ip.is_v4()) return false;
    if (nome_fisico(nome) && in_lan(ip)) return true;
    return postazioni && overlay_nome(nome) && (in_lan(ip) || in_overlay(ip));
}

std::vector<std::string> indirizzi(const Ambiente& amb) {
    auto lista = amb.interfacce ? amb.interfacce() : std::nullopt;
    const std::vector<Interfaccia> voci = lista ? std::move(*lista) : std::vector<Interfaccia>{};
    std::vector<Ip> scelti;
    for (const auto& i : voci)
        if (i.ip.is_v4() && in_lan(i.ip) && scheda_fisica(i.nome, amb.sysfs))
            scelti.push_back(i.ip);
    std::sort(scelti.begin(), scelti.end());
    scelti.erase(std::unique(scelti.begin(), scelti.end()), scelti.end());
    // Only when no physical card has a LAN address. The preferred one must still be in the
    // listing, so a failed listing gives an empty result.
    if (scelti.empty()) {
        auto p = amb.preferito ? amb.preferito() : std::nullopt;
        if (p && p->is_v4() && in_lan(*p) &&
            std::any_of(voci.begin(), voci.end(), [&](const Interfaccia& i) { return i.ip == *p; }))
            scelti.push_back(*p);
    }
    std::vector<std::string> out;
    for (const auto& ip : scelti) out.push_back(ip.text());
    return out;
}

std::vector<Ip> indirizzi_ascolto(bool postazioni, const Ambiente& amb) {
    auto lista = amb.interfacce ? amb.interfacce() : std::nullopt;
    std::vector<Ip> out;
    if (lista) {
        for (const auto& i : *lista) {
            if (!i.ip.is_v4()) continue;
            // A name that looks physical must also prove to be a live card. Names with a marker
            // skip this check and are left to `scegli_ascolto`, which may take an overlay.
            if (nome_fisico(i.nome) && !scheda_fisica(i.nome, amb.sysfs)) continue;
            if (scegli_ascolto(i.nome, i.ip, postazioni)) out.push_back(i.ip);
        }
    }
    // Brings in the preferred address when `indirizzi` fell back to it; the usual duplicates go
    // below, where sorting first puts equal addresses side by side for `unique`.
    for (const auto& t : indirizzi(amb))
        if (auto ip = Ip::parse(t); ip && ip->is_v4()) out.push_back(*ip);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void ordina(std::vector<Indirizzo>& v, const std::optional<Ip>& preferito) {
    std::stable_sort(v.begin(), v.end(), [&](const Indirizzo& a, const Indirizzo& b) {
        // False sorts before true, so the negated test puts the preferred address first. The port
        // is not compared: entries with the same address keep their order.
        return std::tuple(!(preferito && a.ip == *preferito), a.ip) <
               std::tuple(!(preferito && b.ip == *preferito), b.ip);
    });
}

void ordina_per_postazione(std::vector<Indirizzo>& v, const std::optional<Ip>& preferito) {
    auto chiave = [&](const Indirizzo& a) {
        return std::tuple(a.ip.is_v4() && in_overlay(a.ip), !(preferito && a.ip == *preferito),
                          a.ip);
    };
    std::stable_sort(v.begin(), v.end(),
                     [&](const Indirizzo& a, const Indirizzo& b) { return chiave(a) < chiave(b); });
}

}  // namespace ingressi::server
