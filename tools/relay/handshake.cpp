/*
 * Splits the relay's first line on single spaces and checks it word by word, giving the bridge,
 * side and token, or a reason to send back.
 */
#include "handshake.h"

#include <vector>

namespace mero::relay {

Result<Handshake> parse_handshake(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (true) {
    const auto space = line.find(' ', start);
    // Two spaces together, or a leading or trailing one, give an empty word, which is refused
    // below.
    words.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  // The protocol word is checked before the count, so a different protocol gets its own reason.
  if (words.front() != "MERO-USB-V1") return fail("unsupported protocol");
  if (words.size() != 4) return fail("expected MERO-USB-V1 <bridge> <side> <token>");
  for (const auto w : words) {
    if (w.empty()) return fail("expected MERO-USB-V1 <bridge> <side> <token>");
    for (const char c : w) {
      const auto b = static_cast<unsigned char>(c);
      // Bytes below 0x20 and DEL are refused; bytes of 0x80 and up pass.
      if (b < 0x20 || b == 0x7F) return fail("control character in handshake");
    }
  }
  Handshake h;
  if (words[2] == "host") {
    h.side = Side::Host;
  } else if (words[2] == "client") {
    h.side = Side::Client;
  } else {
    return fail("side must be host or client");
  }
  h.bridge_id = std::string(words[1]);
  h.token = std::string(words[3]);
  return h;
}

}  // namespace mero::relay
