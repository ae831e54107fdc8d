#include "diagnostics/diag_report.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "diagnostics/app_log.h"
#include "diagnostics/event_lines.h"
#include "diagnostics/event_log.h"
#include "util/json_text.h"

namespace mero::diagnostics {

std::string format_uptime(uint64_t milliseconds) {
  const uint64_t seconds = milliseconds / 1000;
  return fmt::format("{}d {}h {}m", milliseconds / 86'400'000, (seconds % 86'400) / 3'600, (seconds % 3'600) / 60);
}

double disk_free_gb(const std::vector<uint64_t>& volume_free_bytes) {
  double gib = 0.0;
  for (uint64_t bytes : volume_free_bytes) gib += std::ldexp(static_cast<double>(bytes), -30);
  return std::round(gib * 10.0) / 10.0;
}

std::vector<std::string> top_ram(std::vector<platform::ProcessMemory> processes) {
  const std::size_t keep = std::min(processes.size(), TOP_RAM_PROCESSES);
  std::partial_sort(processes.begin(), processes.begin() + static_cast<std::ptrdiff_t>(keep), processes.end(),
                    [](const auto& a, const auto& b) { return a.resident_bytes > b.resident_bytes; });
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < keep; ++i) {
    lines.push_back(fmt::format("{} {}MB", processes[i].name, processes[i].resident_bytes >> 20));
  }
  return lines;
}

std::string diag_report_json(const DiagInputs& inputs) {
  const auto& s = inputs.snapshot;
  OrderedJson report;
  report["uptime"] = format_uptime(inputs.uptime_ms);
  report["ramFreePct"] =
      s.total_memory == 0 ? 0 : static_cast<uint64_t>(static_cast<unsigned __int128>(s.available_memory) * 100 / s.total_memory);
  report["ramFreeMB"] = s.available_memory >> 20;
  report["diskFreeGB"] = disk_free_gb(s.volume_free_bytes);
  report["topRam"] = top_ram(s.processes);
  const auto errors = merge_event_lines(inputs.system_events, inputs.application_events);
  if (!errors.empty()) report["errors"] = errors;
  if (!inputs.app_log.empty()) report["appLog"] = inputs.app_log;
  OrderedJson message;
  message["diag"] = std::move(report);
  return to_compact_json(message);
}

DiagInputs gather_diag_inputs() {
  DiagInputs inputs;
  inputs.snapshot = platform::take_system_snapshot();
  inputs.uptime_ms = platform::milliseconds_since_boot();
  inputs.system_events = query_event_log("System", SYSTEM_LOG_EVENTS);
  inputs.application_events = query_event_log("Application", APPLICATION_LOG_EVENTS);
  inputs.app_log = read_app_log_tail();
  return inputs;
}

std::string build_diag_report() { return diag_report_json(gather_diag_inputs()); }

}  // namespace mero::diagnostics
