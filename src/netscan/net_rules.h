// The sweep's rules over the network facts: own prefix and gateway from the routes, usable
// neighbour entries, Wi-Fi details and whether an adapter is wireless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netinfo.h"

namespace mero::netscan {

inline constexpr unsigned DEFAULT_OWN_PREFIX = 24;

struct RouteFacts {
  std::optional<std::string> gateway;
  unsigned own_prefix = DEFAULT_OWN_PREFIX;
};

// Rows whose interface address is exactly `lan_address`: the first default route's gateway (when
// it is an address) and the longest prefix among the subnets that hold the PC's address.
RouteFacts route_facts(const std::vector<platform::RouteRow>& rows, const std::string& lan_address);

struct ArpPair {
  std::string address;
  std::string mac;  // lower-case, colon separated
};

// "aa-bb-cc-dd-ee-ff" or "AA:BB:..." as "aa:bb:cc:dd:ee:ff"; nothing when it is not six hex pairs,
// or is broadcast, all zeros or an IPv4 multicast address.
std::optional<std::string> usable_mac(std::string_view physical_address);
// The usable (address, MAC) pairs in table order: unicast addresses not ending in .255.
std::vector<ArpPair> usable_arp_pairs(const std::vector<platform::ArpRow>& rows);

struct WifiDetails {
  std::string ssid;
  std::string bssid;
  std::optional<uint32_t> signal_pct;
  std::optional<uint32_t> channel;
  bool present() const { return !ssid.empty() || !bssid.empty(); }
};

// Later fields overwrite earlier ones; a signal or channel that is not a number changes nothing.
WifiDetails wifi_details(const std::vector<platform::WlanField>& fields);

// The lower-cased name contains "wi-fi", "wifi", "wlan" or "wireless".
bool is_wireless_adapter(std::string_view name);

// The adapter holding exactly this address; empty when none does.
std::string adapter_for_address(const std::vector<platform::AdapterAddress>& adapters, const std::string& address);

}  // namespace mero::netscan
