// The network facts of the sweep as Windows gives them: the route table, the ARP table and the
// Wi-Fi state from their console tools (their text is read by the sweep's own readers), the
// adapters from GetAdaptersAddresses.
#include "netscan/tool_text.h"
#include "platform/netinfo.h"
#include "platform/tool.h"
#include "platform/win32/adapters_win32.h"
#include "platform/win32/windows_tools_win32.h"

namespace mero::platform {
namespace {

std::string run(const win32::ToolCommand& command) { return run_tool(command.program, command.args); }

}  // namespace

std::vector<RouteRow> ipv4_routes() { return netscan::parse_route_listing(run(win32::route_print_command())); }

std::vector<ArpRow> arp_entries(const std::string& interface_address) {
  if (interface_address.empty()) return {};
  return netscan::parse_arp_listing(run(win32::arp_table_command(interface_address)));
}

std::vector<WlanField> wlan_fields(const std::string& adapter_name) {
  // netsh lists every wireless adapter (its output decoded from the console code page by
  // run_tool, its keys translated on localised systems): the caller's adapter's block counts.
  return netscan::wlan_fields_of_adapter(netscan::parse_wlan_listing(run(win32::wlan_interfaces_command())),
                                         adapter_name);
}

std::vector<AdapterAddress> adapter_addresses() {
  std::vector<AdapterAddress> list;
  for (const auto& a : win32::read_adapters()) {
    for (const uint32_t ip : a.ipv4) list.push_back({a.name, win32::dotted_ipv4(ip)});
  }
  return list;
}

bool adapter_is_wireless(const std::string& adapter_name) {
  for (const auto& a : win32::read_adapters()) {
    if (a.name == adapter_name) return a.wireless;
  }
  return false;
}

}  // namespace mero::platform
