// The Windows console tools the agent runs, with their exact argument lists, in one place.
// (The download tools' arguments are part of the portable download routine.)
#pragma once

#include <string>
#include <vector>

namespace mero::platform::win32 {

struct ToolCommand {
  std::string program;
  std::vector<std::string> args;
};

// The IPv4 route table: "route print -4".
inline ToolCommand route_print_command() { return {"route", {"print", "-4"}}; }
// The ARP table of the adapter that holds the address: "arp -a -N {ip}".
inline ToolCommand arp_table_command(const std::string& interface_address) {
  return {"arp", {"-a", "-N", interface_address}};
}
// The wireless adapters' state: "netsh wlan show interfaces".
inline ToolCommand wlan_interfaces_command() { return {"netsh", {"wlan", "show", "interfaces"}}; }
// The event-log reader (its arguments come from the diagnostics report's query).
inline std::string event_log_program() { return "wevtutil"; }
// The system's program search, for the USB/IP attach tool.
inline ToolCommand where_command(const std::string& program) { return {"where.exe", {program}}; }
// The download tools.
inline std::string curl_program_name() { return "curl.exe"; }
inline std::string powershell_program_name() { return "powershell.exe"; }

}  // namespace mero::platform::win32
