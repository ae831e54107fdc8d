// Incoming frames: a 4-byte big-endian length (1 .. MAX_COMMAND_FRAME) and the payload.
//
// The reader keeps what it has read of a frame when a receive times out and continues the same
// frame on the next call, so a time-out in the middle of a frame never puts the stream out of step.
#pragma once

#include <chrono>
#include <cstdint>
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
  net::IoResult<FrameOutcome> read(net::TcpStream& socket);

  // True while part of a frame has been read.
  bool in_frame() const { return header_filled_ > 0; }

 private:
  uint8_t header_[4] = {};
  std::size_t header_filled_ = 0;
  std::vector<uint8_t> payload_;
  std::size_t payload_filled_ = 0;
  bool have_length_ = false;
};

}  // namespace mero
