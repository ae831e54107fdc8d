// A buffered reader over one TCP stream: a relay connection, for every bridge that reads the
// relay's side itself (USB/IP host, raw host, serial host) and for the pump, or a local
// connection whose first bytes are read before it is handed on.
//
// - The bytes the relay sent right after its "OK" line (RelayConnection::early_bytes) come
//   first, before anything read from the stream.
// - Reads wait without limit, or, after set_read_wait, at most that long for each piece of data
//   (TcpStream::read_within: the receive itself waits where that leaves the socket usable, else
//   the wait goes by readiness). A wait that runs out is an IoError of kind TimedOut and loses nothing:
//   bytes that arrived before it stay in the reader and the next read goes on from them. So a
//   message header split across a wait is read whole by the next read_exact.
// - Writes go straight to stream(); the reader only buffers the receiving side.
//
// Not thread-safe: one thread reads (another may write to stream() or a clone of it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/net.h"
#include "mero_usb/relay_client/relay_connect.h"

namespace mero::usb {

class StreamReader {
 public:
  explicit StreamReader(RelayConnection connection);
  explicit StreamReader(net::TcpStream stream) : stream_(std::move(stream)) {}

  net::TcpStream& stream() { return stream_; }

  // How long one read waits for data from the stream; nothing: as long as it takes.
  void set_read_wait(std::optional<std::chrono::milliseconds> wait);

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
  // One read from the stream, after waiting for data up to the read wait.
  net::IoResult<std::size_t> read_stream(std::span<uint8_t> out);

  net::TcpStream stream_;
  std::optional<std::chrono::milliseconds> read_wait_;
  std::vector<uint8_t> buffer_;
  std::size_t start_ = 0;  // first byte of buffer_ not yet taken
};

}  // namespace mero::usb
