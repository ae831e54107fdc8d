// SHA-256 digests of downloads and the check against an expected digest.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace mero::updater {

// 64 lower-case hexadecimal characters, most significant nibble first.
std::string sha256_hex(std::span<const uint8_t> bytes);

// The expected text, trimmed and with its ASCII letters lower-cased, must equal sha256_hex(bytes);
// else "sha256 mismatch: expected {}, got {}".
Status verify_sha256(std::span<const uint8_t> bytes, std::string_view expected);

// Trimmed, ASCII letters lower-cased.
std::string normalize_sha256_text(std::string_view text);
// Exactly 64 characters, each 0-9 or a-f.
bool is_sha256_hex(std::string_view text);

}  // namespace mero::updater
