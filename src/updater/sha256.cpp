/*
 * Produces and checks the lower-case hexadecimal SHA-256 text used by the updater. verify_sha256
 * normalizes the expected text and compares it with sha256_hex of the bytes.
 */
#include "updater/sha256.h"

#include "platform/digest.h"
#include "util/utf8.h"

namespace mero::updater {

std::string sha256_hex(std::span<const uint8_t> bytes) {
  const auto digest = platform::sha256_digest(bytes);
  // Only memory exhaustion makes the digest fail; an empty text then mismatches every expectation.
  if (!digest) return {};

  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest->size() * 2);
  for (const uint8_t byte : *digest) {
    // High nibble first: the byte 0xa5 becomes "a5".
    text.push_back(HEX[byte >> 4]);
    text.push_back(HEX[byte & 0x0f]);
  }
  return text;
}

std::string normalize_sha256_text(std::string_view text) {
  std::string result(trim_unicode(text));
  for (char& c : result) {
    // Only ASCII letters change; other bytes are kept as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    // Upper-case digits fail here, so callers normalize before checking, as write_update_request
    // does.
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
