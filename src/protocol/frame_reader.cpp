#include "protocol/frame_reader.h"

#include <string>

namespace mero {

net::IoResult<FrameOutcome> CommandFrameReader::read(net::TcpStream& socket) {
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
