#pragma once
// Fingerprints of certificates and the pieces of signed device requests shared by the entrance
// server and the workstation client.

#include <cstdint>
#include <span>
#include <string>

namespace util {

// SHA-256 of a certificate's DER bytes as 32 upper-case hexadecimal pairs joined by ":"
// (95 characters). Cannot fail.
std::string impronta_der(std::span<const std::uint8_t> der);

}  // namespace util
