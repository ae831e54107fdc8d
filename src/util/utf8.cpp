/*
 * Handles UTF-8 validation, lossy repair, counting and trimming. All of it rests on decode_at,
 * which checks one sequence strictly and reports how many bytes of a broken one still form a valid
 * start. Validation stops at the first failure. Repair writes one U+FFFD for each broken start and
 * skips exactly those bytes.
 */
#include "util/utf8.h"

#include <cstdint>

namespace mero {
namespace {

// Length of the well-formed sequence starting at i, or 0 when it is ill-formed; sets `valid_prefix`
// to the number of bytes that form a maximal subpart of a valid sequence (at least 1).
std::size_t decode_at(std::string_view s, std::size_t i, uint32_t& cp, std::size_t& valid_prefix) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // An invalid lead byte on its own counts as one byte, so repair replaces and skips just that
  // byte.
  valid_prefix = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0, C1 and F5..FF are never lead bytes, because they would give overlongs or values above
  // U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // Narrowing the second byte's range rejects overlongs after E0 and F0, surrogates after ED,
    // and values above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut short by the end fails with the bytes seen so far as its prefix; e.g. a
    // trailing E2 82 gives prefix 2 and one U+FFFD.
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return 0;
    cp = (cp << 6) | (b & 0x3F);
    valid_prefix = k + 1;
  }
  return need + 1;
}

bool is_unicode_space(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp;
    std::size_t prefix;
    const std::size_t n = decode_at(bytes, i, cp, prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp;
    std::size_t prefix;
    const std::size_t n = decode_at(bytes, i, cp, prefix);
    if (n == 0) {
      // The UTF-8 encoding of U+FFFD.
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t count_scalars(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) {
    // Counts every byte that is not a continuation byte; this is only a scalar count when the
    // input is well-formed.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp;
    std::size_t prefix;
    const std::size_t n = decode_at(s, begin, cp, prefix);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp;
    std::size_t prefix;
    const std::size_t n = decode_at(s, start, cp, prefix);
    // The decoded sequence must end exactly at end; otherwise the tail is ill-formed, and trimming
    // stops there.
    if (n != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace mero
