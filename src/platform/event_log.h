// Where this system keeps its error events and how to read them: a reader of its own (the
// Windows Event Log API), and the program to run for one log with the reader that turns its
// output into report lines. Each platform supplies its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mero::diagnostics {

// The report lines of one log read through the system's own interface within `limit`; nothing
// when this system has no such interface or it cannot be used, so that the tool is run instead.
std::optional<std::vector<std::string>> read_event_log_directly(std::string_view log_name, unsigned max_events,
                                                                std::chrono::milliseconds limit);

struct EventLogTool {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> (*read_lines)(std::string_view output) = nullptr;
};

// Nothing when this system has no such log.
std::optional<EventLogTool> event_log_tool(std::string_view log_name, unsigned max_events);

}  // namespace mero::diagnostics
