#include "updater/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "util/utf8.h"

namespace mero::updater {

std::string sha256_hex(std::span<const uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const bool ok = context != nullptr && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1 &&
                  EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1;
  // Only memory exhaustion makes the digest fail; an empty text then mismatches every expectation.
  if (!ok) return {};

  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(HEX[digest[i] >> 4]);
    text.push_back(HEX[digest[i] & 0x0f]);
  }
  return text;
}

std::string normalize_sha256_text(std::string_view text) {
  std::string result(trim_unicode(text));
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status verify_sha256(std::span<const uint8_t> bytes, std::string_view expected) {
  const std::string wanted = normalize_sha256_text(expected);
  const std::string actual = sha256_hex(bytes);
  if (wanted != actual) return fail("sha256 mismatch: expected " + wanted + ", got " + actual);
  return {};
}

}  // namespace mero::updater
