#include "diagnostics/limited_run.h"

namespace mero::diagnostics {

std::optional<std::string> run_with_time_limit(const ToolStarter& start, const std::string& program,
                                               const std::vector<std::string>& args, Clock& clock,
                                               std::chrono::seconds limit) {
  const auto started = clock.now();
  auto tool = start(program, args);
  if (!tool) return std::nullopt;
  while (tool->running()) {
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started);
    if (whole_seconds >= limit) {
      tool->terminate();
      return std::nullopt;
    }
    clock.sleep_for(TOOL_POLL_INTERVAL);
  }
  return tool->take_output();
}

}  // namespace mero::diagnostics
