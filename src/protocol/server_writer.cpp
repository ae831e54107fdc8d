#include "protocol/server_writer.h"

#include <array>

#include "logging/logger.h"
#include "protocol/frame_reader.h"

namespace mero {

net::IoResult<void> ServerWriter::send_frame(FrameKind kind, std::span<const uint8_t> payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  const std::array<uint8_t, 5> header = {static_cast<uint8_t>(kind), static_cast<uint8_t>(n >> 24),
                                         static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                         static_cast<uint8_t>(n)};
  std::lock_guard guard(lock_);
  if (given_up_) return fail(net::io_error(net::IoKind::BrokenPipe, "the server connection was given up"));
  auto written = socket_.write_all(header);
  if (written) written = socket_.write_all(payload);
  if (!written) {
    // A frame may have gone out in part, so nothing more can follow it on this connection.
    given_up_ = true;
    MERO_LOG_WARN(log::targets::PROTOCOL, "Giving up the server connection after a failed write: {}",
                  written.error().message);
    socket_.shutdown(net::TcpStream::Shutdown::Both);
  }
  return written;
}

void configure_server_socket(net::TcpStream& socket, std::chrono::milliseconds read_timeout,
                             std::chrono::milliseconds write_timeout) {
  (void)socket.set_nodelay(true);
  (void)socket.set_read_timeout(read_timeout);
  (void)socket.set_write_timeout(write_timeout);
}

net::IoResult<ServerWriterRef> make_server_writer(const net::TcpStream& socket) {
  auto clone = socket.try_clone();
  if (!clone) return fail(clone.error());
  return std::make_shared<ServerWriter>(std::move(clone).value());
}

net::IoResult<void> send_json_text(ServerWriter& writer, std::string_view compact_json) {
  return writer.send_frame(
      FrameKind::Json,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(compact_json.data()), compact_json.size()));
}

net::IoResult<void> send_json(ServerWriter& writer, const Json& message) {
  return send_json_text(writer, to_compact_json(message));
}

net::IoResult<void> send_json(ServerWriter& writer, const OrderedJson& message) {
  return send_json_text(writer, to_compact_json(message));
}

net::IoResult<void> send_binary(ServerWriter& writer, std::span<const uint8_t> bytes) {
  return writer.send_frame(FrameKind::Binary, bytes);
}

}  // namespace mero
