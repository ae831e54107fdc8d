// The Windows console tools the agent runs, with their exact argument lists, in one place.
// (The download tools' arguments are part of the portable download routine.) Every tool is named
// by its full path under the system folder: the service runs them as SYSTEM, and a program of
// the same name that a user put in a folder on the search path must never be the one that runs.
// A tool missing there is not found (and never looked for elsewhere).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mero::platform::win32 {

// The system folder (GetSystemDirectoryW, "C:\Windows\System32"); a test build may be given
// another in the test setting MERO_SYSTEM_DIR. Empty when the system does not say.
std::filesystem::path system_folder();
// The full path of a program in the system folder, as UTF-8 text.
std::string system_program(const std::filesystem::path& relative);

struct ToolCommand {
  std::string program;  // full path
  std::vector<std::string> args;
};

// The IPv4 route table: "route print -4".
inline ToolCommand route_print_command() { return {system_program("route.exe"), {"print", "-4"}}; }
// The ARP table of the adapter that holds the address: "arp -a -N {ip}".
inline ToolCommand arp_table_command(const std::string& interface_address) {
  return {system_program("arp.exe"), {"-a", "-N", interface_address}};
}
// The wireless adapters' state: "netsh wlan show interfaces".
inline ToolCommand wlan_interfaces_command() { return {system_program("netsh.exe"), {"wlan", "show", "interfaces"}}; }
// The event-log reader (its arguments come from the diagnostics report's query).
inline std::string event_log_program() { return system_program("wevtutil.exe"); }
// The system's program search, for the USB/IP attach tool.
inline ToolCommand where_command(const std::string& program) { return {system_program("where.exe"), {program}}; }
// The download tools: curl.exe (Windows 10 1803 and later) and Windows PowerShell 5.1.
inline std::string curl_program_name() { return system_program("curl.exe"); }
inline std::string powershell_program_name() { return system_program("WindowsPowerShell\\v1.0\\powershell.exe"); }

}  // namespace mero::platform::win32
