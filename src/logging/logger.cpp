/*
 * Holds the installed logger as a state that is replaced whole behind an atomic shared pointer.
 * install builds a fresh state and swaps it in; each record loads the current one, so a record in
 * flight keeps the old sink alive until it finishes. g_max_level mirrors the filter's most verbose
 * level for the quick check.
 */
#include "logging/logger.h"

#include <fmt/chrono.h>

#include <ctime>
#include <mutex>

namespace mero::log {

std::atomic<int> g_max_level{0};

namespace {

struct LoggerState {
  LogFilter filter;
  bool colour = false;
  std::unique_ptr<LogSink> sink;
  std::mutex output_lock;
};

std::atomic<std::shared_ptr<LoggerState>>& state() {
  static std::atomic<std::shared_ptr<LoggerState>> current;
  return current;
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
    case Level::Off: break;
  }
  return "";
}

}  // namespace

void install(LoggerSetup setup) {
  auto next = std::make_shared<LoggerState>();
  next->filter = std::move(setup.filter);
  next->colour = setup.colour;
  next->sink = std::move(setup.sink);
  const int max = static_cast<int>(next->filter.max_level());
  state().store(std::move(next));
  g_max_level.store(max, std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
  const auto s = state().load();
  // With no logger installed, or one without a sink, nothing is enabled.
  return s && s->sink && s->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const auto s = state().load();
  // The message regex is applied here because enabled sees only level and target.
  if (!s || !s->sink || !s->filter.message_matches(message)) return;
  const std::string line =
      format_line(std::chrono::system_clock::now(), level, target, message, s->colour);
  // Formatting happens outside the lock; only the sink call is serialised, so lines never
  // interleave.
  std::lock_guard lock(s->output_lock);
  s->sink->write_line(line);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour) {
  const std::string stamp =
      fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(time)));

  std::string line;
  line.reserve(48 + target.size() + message.size());
  line += '[';
  line += stamp;
  line += ' ';
  if (colour) line += level_colour(level);
  // The label is padded to 5 characters so messages line up: "INFO " against "ERROR".
  line += fmt::format("{:<5}", level_label(level));
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += "] ";
  for (const char c : message) {
    line += c;
    // A message ending in a newline leaves four trailing spaces before the final newline.
    if (c == '\n') line += "    ";
  }
  line += '\n';
  return line;
}

}  // namespace mero::log
