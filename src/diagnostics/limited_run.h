// Runs a console tool under a time limit, polling it on the given clock so that tests can drive
// the limit without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tool.h"
#include "util/clock.h"

namespace mero::diagnostics {

using ToolStarter = std::function<std::unique_ptr<platform::ToolProcess>(const std::string& program,
                                                                        const std::vector<std::string>& args)>;

inline constexpr std::chrono::milliseconds TOOL_POLL_INTERVAL{50};

// The raw output of a tool that ended within `limit`. Nothing when it could not be started, or
// when it was still running once `limit` had passed: then it is ended and what it printed is
// dropped.
std::optional<std::string> run_with_time_limit(const ToolStarter& start, const std::string& program,
                                               const std::vector<std::string>& args, Clock& clock,
                                               std::chrono::seconds limit);

}  // namespace mero::diagnostics
