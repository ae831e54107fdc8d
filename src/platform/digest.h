// SHA-256 (FIPS 180-4) from the system's own cryptography: OpenSSL's libcrypto on Linux, BCrypt
// on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace mero::platform {

// Nothing only when the system could not compute it (out of memory).
std::optional<std::array<uint8_t, 32>> sha256_digest(std::span<const uint8_t> bytes);

}  // namespace mero::platform
