// A buffered reader over one TCP stream: a relay connection, for every bridge that reads the
// relay's side itself (USB/IP host, raw host, serial host) and for the pump, or a local
// connection whose first bytes are read before it is handed on.
//
// - The bytes the relay sent right after its "OK" line (RelayConnection::early_bytes) come
//   first, before anything read from the stream.
// - Reads wait as the stream does: without limit, or up to the receive time-out the caller set
//   on stream(); read_until_stop (socket_waits.h) waits for readiness instead. A time-out is an
//   IoError of kind TimedOut (or WouldBlock) and loses nothing: bytes that arrived before it stay
//   in the reader and the next read goes on from them. So a message header split across a
//   time-out is read whole by the next read_exact.
// - Writes go straight to stream(); the reader only buffers the receiving side.
//
// Not thread-safe: one thread reads (another may write to stream() or a clone of it).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/net.h"
#include "relay_client/relay_connect.h"

namespace mero::usb {

class StreamReader {
 public:
  explicit StreamReader(RelayConnection connection);
  explicit StreamReader(net::TcpStream stream) : stream_(std::move(stream)) {}

  net::TcpStream& stream() { return stream_; }

  // Fills out completely. Errors: TimedOut/WouldBlock (nothing lost, call again), UnexpectedEof
  // when the stream ended first (the partial bytes are dropped), or the stream's own error.
  net::IoResult<void> read_exact(std::span<uint8_t> out);
  // Buffered bytes first; otherwise one read from the stream. 0 means the stream ended.
  net::IoResult<std::size_t> read_some(std::span<uint8_t> out);
  // Bytes read from the stream but not yet taken.
  std::size_t buffered() const { return buffer_.size() - start_; }
  // Takes the buffered bytes out (for handing the stream to code that reads it directly).
  std::vector<uint8_t> take_buffered();

 private:
  net::IoResult<void> read_exact_large(std::span<uint8_t> out);

  net::TcpStream stream_;
  std::vector<uint8_t> buffer_;
  std::size_t start_ = 0;  // first byte of buffer_ not yet taken
};

}  // namespace mero::usb
