#pragma once
// The address rules that keep the entrance server on the gym's local network: which peers are
// admitted (tablet routes, workstation routes and accept time), which interfaces are physical
// cards, the machine's own LAN addresses, where the server listens, and the orders in which the
// listening addresses are offered to a pairing device. The interface listing, the preferred
// local address and the sysfs root are injectable.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingressi/ip.hpp"

namespace ingressi::server {

// One address of one network interface.
struct Interfaccia {
    std::string nome;
    Ip ip;
};

// What the address rules read of the machine.
struct Ambiente {
    // Every interface entry; none when the listing fails.
    std::function<std::optional<std::vector<Interfaccia>>()> interfacce;
    // The machine's preferred local address; none when it cannot be determined.
    std::function<std::optional<Ip>()> preferito;
    std::filesystem::path sysfs = "/sys/class/net";

    // The operating system's: getifaddrs, the address of the default route's interface.
    static Ambiente sistema();
};

// 10/8, 172.16/12, 192.168/16.
bool in_lan(const Ip& ip);
// 100.64/10.
bool in_overlay(const Ip& ip);
// The five ranges the server may listen on: LAN, loopback and overlay.
bool in_locale(const Ip& ip);

// LAN ranges and loopback, ::1 and the IPv4-mapped forms of the admitted IPv4 addresses.
bool ip_ammesso(const Ip& ip);
// ip_ammesso, and 100.64/10 (also IPv4-mapped).
bool ip_ammesso_postazione(const Ip& ip);

// No virtual-interface marker matches the lower-cased name.
bool nome_fisico(std::string_view nome);
// "operstate" reads "up", the name looks physical, and the "device" entry exists.
bool scheda_fisica(std::string_view nome, const std::filesystem::path& sysfs);

// The listening filter for one interface entry.
bool scegli_ascolto(std::string_view nome, const Ip& ip, bool postazioni);

// The machine's LAN addresses as dotted decimal, ascending, without duplicates.
std::vector<std::string> indirizzi(const Ambiente& amb);
// Where the server listens: IPv4, ascending, without duplicates.
std::vector<Ip> indirizzi_ascolto(bool postazioni, const Ambiente& amb);

// The preferred address first, then ascending (stable).
void ordina(std::vector<Indirizzo>& v, const std::optional<Ip>& preferito);
// LAN before overlay; within each, the preferred address first, then ascending (stable).
void ordina_per_postazione(std::vector<Indirizzo>& v, const std::optional<Ip>& preferito);

}  // namespace ingressi::server
