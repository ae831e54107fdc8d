#include "util/debug_text.h"

#include <cstdint>
#include <cstdio>

#include "util/utf8.h"

namespace mero {
namespace {

struct Range {
  uint32_t first, last;
};

// Characters that do not print: controls, format characters (Cf), separators other than the
// space (Zs, Zl, Zp), private use, and the tag block. Noncharacters are tested apart.
constexpr Range NOT_PRINTABLE[] = {
    {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},
    {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x1680, 0x1680},
    {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x206f},   {0x3000, 0x3000},
    {0xe000, 0xf8ff},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
    {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff}, {0xf0000, 0x10ffff},
};

bool printable(uint32_t cp) {
  // Noncharacters are U+FDD0..U+FDEF plus the last two code points of every plane; the mask
  // catches both of those, e.g. 0x1FFFF & 0xFFFE == 0xFFFE.
  if ((cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe) return false;
  for (const auto& r : NOT_PRINTABLE) {
    if (cp >= r.first && cp <= r.last) return false;
  }
  return true;
}

// Decodes well-formed UTF-8 (the caller has made it so).
uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  // On well-formed input the lead byte alone gives the number of continuation bytes.
  const int more = b0 >= 0xf0 ? 3 : b0 >= 0xe0 ? 2 : 1;
  // The mask keeps 5, 4 or 3 payload bits; e.g. C3 A9: more=1, cp=0x03, then (0x03<<6)|0x29 =
  // 0xE9.
  uint32_t cp = b0 & (0x3f >> more);
  for (int k = 0; k < more && i < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3f);
  return cp;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  // next_code_point trusts its input, so ill-formed bytes must already be U+FFFD here.
  const std::string utf8 = to_utf8_lossy(text);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < utf8.size()) {
    // The start is kept so a printable code point is appended as its original bytes, not
    // re-encoded.
    const std::size_t start = i;
    const uint32_t cp = next_code_point(utf8, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (printable(cp)) {
          out.append(utf8, start, i - start);
        } else {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(cp));
          out += escaped;
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + debug_quoted(*value) + ")";
}

}  // namespace mero
