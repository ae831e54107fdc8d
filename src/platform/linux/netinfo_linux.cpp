#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/linux/netinfo_proc_linux.h"
#include "platform/netinfo.h"
#include "platform/tool.h"

namespace mero::platform {
namespace {

struct InterfaceAddress {
  std::string iface;
  uint32_t address = 0;  // host order
  uint32_t mask = 0;
};

std::string dotted(uint32_t host_order) {
  in_addr a{};
  a.s_addr = htonl(host_order);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::vector<InterfaceAddress> interface_addresses() {
  std::vector<InterfaceAddress> list;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return list;
  for (const ifaddrs* p = all; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET || p->ifa_name == nullptr) continue;
    InterfaceAddress a;
    a.iface = p->ifa_name;
    a.address = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
    if (p->ifa_netmask != nullptr) a.mask = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr);
    list.push_back(a);
  }
  ::freeifaddrs(all);
  return list;
}

std::string read_small(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str().substr(0, 4 << 20);
}

}  // namespace

std::vector<RouteRow> ipv4_routes() {
  const auto addresses = interface_addresses();
  auto routes = parse_kernel_routes(read_small("/proc/net/route"));
  std::stable_sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.metric < b.metric; });

  std::vector<RouteRow> rows;
  for (const auto& r : routes) {
    if ((r.flags & ROUTE_UP) == 0 || (r.flags & ROUTE_REJECT) != 0) continue;
    const std::string gateway = (r.flags & ROUTE_GATEWAY) != 0 ? dotted(r.gateway) : "On-link";
    for (const auto& a : addresses) {
      if (a.iface != r.iface) continue;
      rows.push_back({dotted(r.destination), dotted(r.mask), gateway, dotted(a.address)});
    }
  }
  // Every address's own subnet, as the system's local table holds it (this gives the loopback
  // network too, which the main table leaves out).
  for (const auto& a : addresses) {
    rows.push_back({dotted(a.address & a.mask), dotted(a.mask), "On-link", dotted(a.address)});
  }
  return rows;
}

std::vector<ArpRow> arp_entries(const std::string& interface_address) {
  std::vector<std::string> devices;
  for (const auto& a : interface_addresses()) {
    if (dotted(a.address) == interface_address) devices.push_back(a.iface);
  }
  std::vector<ArpRow> rows;
  if (devices.empty()) return rows;
  for (const auto& n : parse_kernel_arp(read_small("/proc/net/arp"))) {
    if (std::find(devices.begin(), devices.end(), n.device) != devices.end()) {
      rows.push_back({n.address, n.hardware_address});
    }
  }
  return rows;
}

std::vector<WlanField> wlan_fields(const std::string& adapter_name) {
  if (adapter_name.empty()) return {};
  return parse_iw_link(run_tool("iw", {"dev", adapter_name, "link"}));
}

bool adapter_is_wireless(const std::string& adapter_name) {
  return kernel_interface_is_wireless("/sys/class/net", adapter_name);
}

std::vector<AdapterAddress> adapter_addresses() {
  std::vector<AdapterAddress> list;
  for (const auto& a : interface_addresses()) list.push_back({a.iface, dotted(a.address)});
  return list;
}

}  // namespace mero::platform
