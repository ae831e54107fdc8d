#include "diagnostics/event_log.h"

#include "platform/event_log.h"
#include "platform/tool.h"

namespace mero::diagnostics {

std::vector<std::string> query_event_log(std::string_view log_name, unsigned max_events,
                                         const ToolStarter& start, Clock& clock) {
  const auto tool = event_log_tool(log_name, max_events);
  if (!tool || tool->read_lines == nullptr) return {};
  const auto output = run_with_time_limit(start, tool->program, tool->args, clock, EVENT_QUERY_LIMIT);
  if (!output) return {};
  return tool->read_lines(platform::decode_tool_output(*output));
}

std::vector<std::string> query_event_log(std::string_view log_name, unsigned max_events) {
  if (auto lines = read_event_log_directly(log_name, max_events, EVENT_QUERY_LIMIT)) return std::move(*lines);
  return query_event_log(log_name, max_events, platform::start_tool, system_clock());
}

}  // namespace mero::diagnostics
