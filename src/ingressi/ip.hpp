#pragma once
// An IP address of a peer or of this machine, IPv4 or IPv6, as a plain value: ordered IPv4 before
// IPv6 and then byte by byte, hashable, printable in its usual text form.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ingressi {

class Ip {
  public:
    Ip() = default;
    static Ip v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        Ip ip;
        ip.v6_ = false;
        ip.b_ = {a, b, c, d};
        return ip;
    }
    static Ip v4(std::uint32_t host_order) {
        return v4(static_cast<std::uint8_t>(host_order >> 24),
                  static_cast<std::uint8_t>(host_order >> 16),
                  static_cast<std::uint8_t>(host_order >> 8),
                  static_cast<std::uint8_t>(host_order));
    }
    static Ip v6(const std::array<std::uint8_t, 16>& bytes) {
        Ip ip;
        ip.v6_ = true;
        ip.b_ = bytes;
        return ip;
    }
    // Dotted decimal or any IPv6 text form; none for anything else.
    static std::optional<Ip> parse(std::string_view text);
    // The address of a socket address (AF_INET or AF_INET6); none for other families.
    static std::optional<Ip> from_sockaddr(const sockaddr* sa);

    bool is_v4() const { return !v6_; }
    bool is_v6() const { return v6_; }
    // The address as a host-order number (IPv4 only).
    std::uint32_t v4_value() const {
        return (std::uint32_t{b_[0]} << 24) | (std::uint32_t{b_[1]} << 16) |
               (std::uint32_t{b_[2]} << 8) | std::uint32_t{b_[3]};
    }
    const std::array<std::uint8_t, 16>& bytes() const { return b_; }
    // The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d), if this is one.
    std::optional<Ip> mapped_v4() const;
    // IPv4-mapped IPv6 turned into IPv4; everything else unchanged.
    Ip canonical() const {
        auto m = mapped_v4();
        return m ? *m : *this;
    }
    // IPv4 inside `base`/`bits`.
    bool in(std::uint32_t base, int bits) const {
        if (v6_) return false;
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        return (v4_value() & mask) == (base & mask);
    }

    // Dotted decimal without leading zeros; IPv6 in the standard compressed form.
    std::string text() const;

    friend bool operator==(const Ip&, const Ip&) = default;
    friend std::strong_ordering operator<=>(const Ip& a, const Ip& b) {
        if (a.v6_ != b.v6_)
            return a.v6_ ? std::strong_ordering::greater : std::strong_ordering::less;
        return a.b_ <=> b.b_;
    }

  private:
    bool v6_ = false;
    std::array<std::uint8_t, 16> b_{};  // IPv4 in the first four bytes, the rest zero
};

// A socket address: an IP address and a port.
struct Indirizzo {
    Ip ip;
    std::uint16_t porta = 0;
    friend bool operator==(const Indirizzo&, const Indirizzo&) = default;
};

inline constexpr std::uint32_t rete(std::uint8_t a, std::uint8_t b = 0, std::uint8_t c = 0,
                                    std::uint8_t d = 0) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

}  // namespace ingressi

template <>
struct std::hash<ingressi::Ip> {
    std::size_t operator()(const ingressi::Ip& ip) const noexcept {
        std::size_t h = ip.is_v6() ? 0x9e3779b97f4a7c15ULL : 0;
        for (auto b : ip.bytes()) h = (h ^ b) * 0x100000001b3ULL;
        return h;
    }
};
