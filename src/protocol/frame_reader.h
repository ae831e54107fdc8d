// Incoming frames: a 4-byte big-endian length (1 .. MAX_COMMAND_FRAME) and the payload.
//
// The reader keeps what it has read of a frame when a receive times out and continues the same
// frame on the next call, so a time-out in the middle of a frame never puts the stream out of step.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/net.h"

namespace mero {

inline constexpr uint32_t MAX_COMMAND_FRAME = 10'485'760;
inline constexpr std::chrono::milliseconds SERVER_READ_TIMEOUT{15'000};

struct Closed {};
using FramePayload = std::vector<uint8_t>;
using FrameOutcome = std::variant<FramePayload, Closed>;

class CommandFrameReader {
 public:
  // One whole payload, Closed at the end of the connection before or inside the length, or an
  // error: "Invalid message length: {}" (InvalidData), "failed to fill whole buffer"
  // (UnexpectedEof), a time-out (TimedOut / WouldBlock: call again) or another I/O error.
  // Source is the connection's socket, or anything else with its read_some (tests and fuzzing
  // feed the reader from memory).
  template <class Source>
  net::IoResult<FrameOutcome> read(Source& socket);

  // True while part of a frame has been read.
  bool in_frame() const { return header_filled_ > 0; }

 private:
  uint8_t header_[4] = {};
  std::size_t header_filled_ = 0;
  std::vector<uint8_t> payload_;
  std::size_t payload_filled_ = 0;
  bool have_length_ = false;
};

template <class Source>
net::IoResult<FrameOutcome> CommandFrameReader::read(Source& socket) {
  while (header_filled_ < 4) {
    auto n = socket.read_some(std::span<uint8_t>(header_ + header_filled_, 4 - header_filled_));
    if (!n) return fail(n.error());
    if (*n == 0) {
      header_filled_ = 0;
      return FrameOutcome(Closed{});
    }
    header_filled_ += *n;
  }
  if (!have_length_) {
    const uint32_t length = (uint32_t(header_[0]) << 24) | (uint32_t(header_[1]) << 16) |
                            (uint32_t(header_[2]) << 8) | uint32_t(header_[3]);
    if (length == 0 || length > MAX_COMMAND_FRAME) {
      header_filled_ = 0;
      return fail(net::io_error(net::IoKind::InvalidData, "Invalid message length: " + std::to_string(length)));
    }
    payload_.assign(length, 0);
    payload_filled_ = 0;
    have_length_ = true;
  }
  while (payload_filled_ < payload_.size()) {
    auto n = socket.read_some(std::span<uint8_t>(payload_.data() + payload_filled_,
                                                 payload_.size() - payload_filled_));
    if (!n) return fail(n.error());
    if (*n == 0) {
      header_filled_ = 0;
      have_length_ = false;
      payload_.clear();
      return fail(net::io_error(net::IoKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    payload_filled_ += *n;
  }
  header_filled_ = 0;
  have_length_ = false;
  payload_filled_ = 0;
  return FrameOutcome(std::move(payload_));
}

}  // namespace mero
