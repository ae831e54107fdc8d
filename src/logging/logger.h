// The process-wide logger. Every module logs through MERO_LOG_* with its target; a record whose
// level is not enabled costs one comparison and is never formatted.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "logging/log_filter.h"

namespace mero::log {

namespace targets {
inline constexpr std::string_view AGENT = "mero_agent_win";
inline constexpr std::string_view PROTOCOL = "mero_agent_win::protocol";
inline constexpr std::string_view LOCAL = "mero_agent_win::local";
inline constexpr std::string_view UPDATER = "mero_agent_win::updater";
inline constexpr std::string_view USB_MANAGER = "mero_usb::manager";
inline constexpr std::string_view USB_RAW_BRIDGE = "mero_usb::raw_bridge";
inline constexpr std::string_view USB_USBIP = "mero_usb::usbip";
}  // namespace targets

// Where finished lines go. Called under the logger's output lock, one whole line per call.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write_line(std::string_view line) = 0;
};

struct LoggerSetup {
  LogFilter filter;
  bool colour = false;
  std::unique_ptr<LogSink> sink;
};

// Replaces the process-wide logger.
void install(LoggerSetup setup);

// The most verbose level enabled for any target: the one comparison before everything else.
extern std::atomic<int> g_max_level;
inline bool level_may_be_enabled(Level level) {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// "[2025-03-01T10:20:30Z INFO  target] message\n", continuation lines indented by 4 spaces.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour);

}  // namespace mero::log

#define MERO_LOG(level, target, ...)                                              \
  do {                                                                            \
    if (::mero::log::level_may_be_enabled(level) && ::mero::log::enabled(level, target)) \
      ::mero::log::write(level, target, ::fmt::format(__VA_ARGS__));              \
  } while (0)

#define MERO_LOG_ERROR(target, ...) MERO_LOG(::mero::log::Level::Error, target, __VA_ARGS__)
#define MERO_LOG_WARN(target, ...) MERO_LOG(::mero::log::Level::Warn, target, __VA_ARGS__)
#define MERO_LOG_INFO(target, ...) MERO_LOG(::mero::log::Level::Info, target, __VA_ARGS__)
#define MERO_LOG_DEBUG(target, ...) MERO_LOG(::mero::log::Level::Debug, target, __VA_ARGS__)
#define MERO_LOG_TRACE(target, ...) MERO_LOG(::mero::log::Level::Trace, target, __VA_ARGS__)
