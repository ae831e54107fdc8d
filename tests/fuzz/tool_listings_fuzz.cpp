// Feeds the readers of the network tools' listings (route table, ARP table, wireless interface)
// arbitrary text: they must neither crash nor make rows out of nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netscan/tool_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto routes = mero::netscan::parse_route_listing(text);
  const auto arp = mero::netscan::parse_arp_listing(text);
  const auto wlan = mero::netscan::parse_wlan_listing(text);
  // Each row comes from one line of at least one character.
  if (routes.size() > size || arp.size() > size || wlan.size() > size) __builtin_trap();
  return 0;
}
