// Where this system keeps its error events and how to read them: the program to run for one log
// and the reader that turns its output into report lines. Each platform supplies its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mero::diagnostics {

struct EventLogTool {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> (*read_lines)(std::string_view output) = nullptr;
};

// Nothing when this system has no such log.
std::optional<EventLogTool> event_log_tool(std::string_view log_name, unsigned max_events);

}  // namespace mero::diagnostics
