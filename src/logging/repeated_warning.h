// A log line that a retry loop would write over and over (a capture that fails twice a second
// while the secure desktop is up, say). The first occurrence of a message is written at once;
// identical repeats are only counted, and the count is written at most once per interval, so a
// loop that fails all night costs a few hundred lines instead of tens of thousands. A different
// message, or the loop recovering (settle), first writes the count still owed for the old one.
//
// One object per loop, used by that loop's thread only. Warnings that answer a command or a
// peer's message are one line per event and do not go through this.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logging/logger.h"
#include "util/clock.h"

namespace mero::log {

inline constexpr std::chrono::seconds REPEAT_REPORT_INTERVAL{60};

class RepeatedWarning {
 public:
  RepeatedWarning(std::string_view target, Clock& clock, Level level = Level::Warn,
                  std::chrono::seconds interval = REPEAT_REPORT_INTERVAL);
  ~RepeatedWarning();  // writes the count still owed
  RepeatedWarning(const RepeatedWarning&) = delete;
  RepeatedWarning& operator=(const RepeatedWarning&) = delete;

  // Formats (only when the level is enabled for the target) and records one occurrence.
  template <class... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) {
    if (!level_may_be_enabled(level_) || !enabled(level_, target_)) return;
    record(fmt::format(format, std::forward<Args>(args)...));
  }

  void record(std::string message);
  // The loop succeeded: writes the count still owed and forgets the message, so the next
  // failure is written at once.
  void settle();

 private:
  void write_count();

  std::string target_;
  Clock& clock_;
  Level level_;
  std::chrono::seconds interval_;
  std::optional<std::string> message_;
  uint64_t repeats_ = 0;  // since the last line written for message_
  std::chrono::steady_clock::time_point last_written_{};
};

// "Screen capture failed: x (repeated 119 times in 60 s)"
std::string repeat_count_text(std::string_view message, uint64_t repeats, std::chrono::seconds span);

}  // namespace mero::log
