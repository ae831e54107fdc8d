// The Windows event logs, read with wevtutil in its plain-text rendering.
#include "diagnostics/event_lines.h"
#include "diagnostics/platform_event_log.h"
#include "platform/win32/windows_tools.h"

namespace mero::diagnostics {

std::optional<EventLogTool> event_log_tool(std::string_view log_name, unsigned max_events) {
  return EventLogTool{platform::win32::event_log_program(), event_tool_args(log_name, max_events), parse_event_tool_text};
}

}  // namespace mero::diagnostics
