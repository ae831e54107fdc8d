/*
 * Makes agent text fit for a terminal. Printable ASCII and valid UTF-8 pass through. C0 controls,
 * DEL, C1 controls and bytes that are not valid UTF-8 become visible escapes.
 */
#include "terminal_text.h"

#include <cstdint>
#include <cstdio>

namespace console {

namespace {

// Length of the UTF-8 sequence at text[i], 0 when the bytes there are not one (overlong forms,
// surrogates and values above U+10FFFF included).
std::size_t utf8_length(std::string_view text, std::size_t i, uint32_t& code) {
  const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  std::size_t n = 0;
  uint32_t min = 0;
  if (b0 < 0x80) {
    code = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // Example: "é" is C3 A9. The lead byte gives code 0x03, and the loop makes (0x03 << 6) | 0x29
    // = 0xE9, above min 0x80, so the length is 2. The overlong C0 80 yields 0, below min, and is
    // rejected.
    n = 2, min = 0x80, code = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, min = 0x800, code = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, code = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text does not count as one.
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

void append_escape(std::string& out, const char* format, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Printable ASCII, most of any message, goes in runs.
    std::size_t run = i;
    while (run < text.size() && static_cast<uint8_t>(text[run]) >= 0x20 && static_cast<uint8_t>(text[run]) < 0x7F) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    uint32_t code = 0;
    const std::size_t n = utf8_length(text, i, code);
    // Only this byte is escaped; the scan resumes at the next one, which may start a valid
    // sequence.
    if (n == 0) {
      append_escape(out, "\\x%02x", static_cast<uint8_t>(text[i]));
      ++i;
      continue;
    }
    if (code < 0x20 || code == 0x7F) {
      append_escape(out, "\\x%02x", code);
    } else if (code >= 0x80 && code <= 0x9F) {
      append_escape(out, "\\u%04x", code);
    } else {
      out.append(text.data() + i, n);
    }
    i += n;
  }
  return out;
}

}  // namespace console
