// The recent error events of one log, newest first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/limited_run.h"
#include "util/clock.h"

namespace mero::diagnostics {

inline constexpr std::chrono::seconds EVENT_QUERY_LIMIT{8};
inline constexpr unsigned SYSTEM_LOG_EVENTS = 10;
inline constexpr unsigned APPLICATION_LOG_EVENTS = 12;

// No lines when the log's tool cannot be started or runs past the 8-second limit.
std::vector<std::string> query_event_log(std::string_view log_name, unsigned max_events,
                                         const ToolStarter& start, Clock& clock);
std::vector<std::string> query_event_log(std::string_view log_name, unsigned max_events);

}  // namespace mero::diagnostics
