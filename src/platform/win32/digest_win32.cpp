#include <algorithm>
#include <windows.h>
#include <bcrypt.h>

#include "platform/digest.h"

namespace mero::platform {

std::optional<std::array<uint8_t, 32>> sha256_digest(std::span<const uint8_t> bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return std::nullopt;
  std::array<uint8_t, 32> digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = ::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  // BCryptHashData takes a 32-bit length: feed large inputs in pieces.
  std::size_t offset = 0;
  while (ok && offset < bytes.size()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - offset, 1u << 30));
    ok = ::BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + offset), n, 0) >= 0;
    offset += n;
  }
  ok = ok && ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) >= 0;
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) return std::nullopt;
  return digest;
}

}  // namespace mero::platform
