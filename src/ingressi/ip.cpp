/*
 * Converts `Ip` values from and to text and socket addresses, keeping the bytes in network order
 * inside and going through host order only where `v4` takes a number.
 */
#include "ingressi/ip.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace ingressi {

std::optional<Ip> Ip::parse(std::string_view text) {
    if (text.empty() || text.size() > 63) return std::nullopt;
    // `inet_pton` needs a terminated string, which a view does not promise.
    const std::string s(text);
    in_addr a4{};
    if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) return v4(ntohl(a4.s_addr));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &a6, 16);
        return v6(b);
    }
    return std::nullopt;
}

std::optional<Ip> Ip::from_sockaddr(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        // Copied out rather than cast, so the alignment of `sa` does not matter.
        sockaddr_in in{};
        std::memcpy(&in, sa, sizeof in);
        return v4(ntohl(in.sin_addr.s_addr));
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof in6);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &in6.sin6_addr, 16);
        return v6(b);
    }
    return std::nullopt;
}

std::optional<Ip> Ip::mapped_v4() const {
    if (!v6_) return std::nullopt;
    for (int i = 0; i < 10; ++i)
        if (b_[i] != 0) return std::nullopt;
    // Ten zero bytes, then ff ff, then the IPv4 address in the last four.
    if (b_[10] != 0xff || b_[11] != 0xff) return std::nullopt;
    return v4(b_[12], b_[13], b_[14], b_[15]);
}

std::string Ip::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!v6_) {
        in_addr a{};
        // Already in network order, as `inet_ntop` expects, so no swap.
        std::memcpy(&a, b_.data(), 4);
        ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    } else {
        in6_addr a{};
        std::memcpy(&a, b_.data(), 16);
        ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
    }
    return buf;
}

}  // namespace ingressi
