// The one-shot health report sent for "diag": uptime, memory, disk space, the biggest
// processes, recent error events and the tail of the application log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sysinfo.h"

namespace mero::diagnostics {

inline constexpr std::size_t TOP_RAM_PROCESSES = 6;

// Everything one report is made of, read fresh for each report.
struct DiagInputs {
  platform::SystemSnapshot snapshot;
  uint64_t uptime_ms = 0;
  std::vector<std::string> system_events;       // newest first
  std::vector<std::string> application_events;  // newest first
  std::vector<std::string> app_log;             // oldest first
};

// "{}d {}h {}m"
std::string format_uptime(uint64_t milliseconds);
// Free GiB of all volumes, rounded half away from zero to one decimal.
double disk_free_gb(const std::vector<uint64_t>& volume_free_bytes);
// The up to 6 processes with the most resident memory, largest first, as "{} {}MB".
std::vector<std::string> top_ram(std::vector<platform::ProcessMemory> processes);

// The compact {"diag":{...}} message, keys in record order; "errors" and "appLog" only when
// they have lines.
std::string diag_report_json(const DiagInputs& inputs);

// Reads this PC's figures, its two event logs (one after the other, up to 8 seconds each) and
// the application log.
DiagInputs gather_diag_inputs();
std::string build_diag_report();

}  // namespace mero::diagnostics
