// A connection replayed from memory for the fuzz targets of stream readers. The input's first 8
// bytes seed the schedule: how many bytes each receive hands out and where a receive times out
// instead; the rest is what the peer sent. At the end the peer either closes the connection or
// resets it (also chosen by the seed).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/net.h"

namespace mero::fuzz {

class FuzzByteSource {
 public:
  static constexpr std::size_t SCHEDULE_BYTES = 8;

  explicit FuzzByteSource(std::span<const uint8_t> input) {
    uint64_t seed = 0;
    const std::size_t n = std::min(input.size(), SCHEDULE_BYTES);
    std::memcpy(&seed, input.data(), n);
    state_ = seed | 1;
    reset_at_end_ = (seed >> 63) != 0;
    stream_ = input.subspan(n);
  }

  std::span<const uint8_t> stream() const { return stream_; }
  bool resets_at_end() const { return reset_at_end_; }

  net::IoResult<std::size_t> read_some(std::span<uint8_t> buffer) {
    if (buffer.empty()) return std::size_t{0};
    if (offset_ == stream_.size()) {
      if (reset_at_end_) return fail(net::io_error(net::IoKind::ConnectionReset, "connection reset by peer"));
      return std::size_t{0};
    }
    const uint64_t roll = next();
    // Never two time-outs in a row, so a reader that retries always makes progress.
    if (!timed_out_ && roll % 7 == 0) {
      timed_out_ = true;
      return fail(net::io_error(net::IoKind::TimedOut, "timed out"));
    }
    timed_out_ = false;
    const std::size_t left = stream_.size() - offset_;
    std::size_t chunk = (roll >> 8) % 4 == 0 ? left : 1 + (roll >> 16) % 64;
    chunk = std::min({chunk, left, buffer.size()});
    std::memcpy(buffer.data(), stream_.data() + offset_, chunk);
    offset_ += chunk;
    return chunk;
  }

 private:
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  std::span<const uint8_t> stream_;
  std::size_t offset_ = 0;
  uint64_t state_ = 1;
  bool reset_at_end_ = false;
  bool timed_out_ = false;
};

}  // namespace mero::fuzz
