// This PC's network attachment as the network sweep reads it: routes, the neighbour (ARP) table,
// Wi-Fi link details and the adapters with their addresses. Rows carry text in the forms the
// sweep's rules read: dotted IPv4 addresses, "On-link" for a route without a gateway, hardware
// addresses as hexadecimal pairs, Wi-Fi facts as "SSID", "BSSID", "Signal" ("87%") and "Channel".
#pragma once

#include <string>
#include <vector>

namespace mero::platform {

struct RouteRow {
  std::string destination;
  std::string netmask;
  std::string gateway;
  std::string interface_address;
};

struct ArpRow {
  std::string address;
  std::string physical_address;
};

struct WlanField {
  std::string key;
  std::string value;
};

struct AdapterAddress {
  std::string adapter;
  std::string address;  // dotted IPv4
};

std::vector<RouteRow> ipv4_routes();
// The neighbour table of the adapter that holds interface_address.
std::vector<ArpRow> arp_entries(const std::string& interface_address);
// Link details of a wireless adapter; none when it is not connected or cannot be asked.
std::vector<WlanField> wlan_fields(const std::string& adapter_name);
std::vector<AdapterAddress> adapter_addresses();
// Whether the system knows the adapter as wireless beyond what its name says to the sweep's name
// rule (on Linux: the kernel's wireless entry for the interface, or a wireless kernel name such
// as wlp2s0); false where names are all there is to go by.
bool adapter_is_wireless(const std::string& adapter_name);

}  // namespace mero::platform
