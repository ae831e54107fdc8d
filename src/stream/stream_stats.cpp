#include "stream/stream_stats.h"

#include <fmt/format.h>

namespace mero {

std::string stream_rate_text(uint32_t pictures, uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const float fps = static_cast<float>(pictures) / static_cast<float>(seconds);
  const double rate = static_cast<double>(bytes) / seconds / 1024.0;
  uint32_t kib = 0;
  if (rate >= 4294967295.0) {
    kib = 4294967295u;
  } else if (rate > 0.0) {
    kib = static_cast<uint32_t>(rate);
  }
  return fmt::format("{:.1f} fps, {} KB/s", fps, kib);
}

std::optional<std::string> StreamStats::tick(std::chrono::steady_clock::time_point now) {
  const auto elapsed = now - window_start_;
  if (elapsed < WINDOW) return std::nullopt;
  std::string text = stream_rate_text(pictures_, bytes_, elapsed);
  window_start_ = now;
  pictures_ = 0;
  bytes_ = 0;
  return text;
}

}  // namespace mero
