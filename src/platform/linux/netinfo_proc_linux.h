// Readers for the kernel's network tables and the wireless link tool's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netinfo.h"

namespace mero::platform {

struct KernelRoute {
  std::string iface;
  uint32_t destination = 0;  // host order
  uint32_t gateway = 0;
  uint32_t mask = 0;
  unsigned flags = 0;
  long metric = 0;
};

inline constexpr unsigned ROUTE_UP = 0x1;
inline constexpr unsigned ROUTE_GATEWAY = 0x2;
inline constexpr unsigned ROUTE_REJECT = 0x200;

// /proc/net/route (addresses as the kernel's hexadecimal words).
std::vector<KernelRoute> parse_kernel_routes(std::string_view text);

struct KernelNeighbour {
  std::string address;
  std::string hardware_address;
  std::string device;
};

// /proc/net/arp
std::vector<KernelNeighbour> parse_kernel_arp(std::string_view text);

// "iw dev <name> link": BSSID, SSID, Channel (from the frequency) and Signal ("NN%" from dBm).
std::vector<WlanField> parse_iw_link(std::string_view text);

// Whether the network interface is wireless: sys_class_net (/sys/class/net) holds a "wireless" or
// "phy80211" entry for it, or its kernel name is a wireless one ("wl" first: wlan0, wlp2s0,
// wlx<address>).
bool kernel_interface_is_wireless(const std::filesystem::path& sys_class_net, std::string_view name);

// IEEE channel number of a Wi-Fi frequency in MHz; 0 when it is none.
unsigned wifi_channel(unsigned mhz);

}  // namespace mero::platform
