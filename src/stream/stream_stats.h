// The stream's statistics window: pictures and bytes sent, reported every 30 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace mero {

// "{fps} fps, {rate} KB/s": pictures per second with one decimal, and kibibytes per second
// truncated to a whole number (saturating at the 32-bit maximum).
std::string stream_rate_text(uint32_t pictures, uint64_t bytes, std::chrono::nanoseconds elapsed);

class StreamStats {
 public:
  static constexpr std::chrono::seconds WINDOW{30};

  explicit StreamStats(std::chrono::steady_clock::time_point start) : window_start_(start) {}

  void add_picture(uint64_t bytes) {
    ++pictures_;
    bytes_ += bytes;
  }
  // After a full window: the rate text, and a new window starting now.
  std::optional<std::string> tick(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point window_start_;
  uint32_t pictures_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace mero
