// The adapters of this PC as GetAdaptersAddresses reports them, read into plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mero::platform::win32 {

struct AdapterFacts {
  std::string name;          // friendly name ("Ethernet", "Wi-Fi")
  uint32_t if_index = 0;     // IPv4 interface index
  bool wireless = false;
  bool up = false;
  std::vector<uint32_t> ipv4;  // unicast addresses, host byte order
  std::vector<uint8_t> prefix_lengths;  // one per address
};

std::vector<AdapterFacts> read_adapters();

std::string dotted_ipv4(uint32_t host_order);

}  // namespace mero::platform::win32
