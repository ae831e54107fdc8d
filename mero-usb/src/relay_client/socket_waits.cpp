/*
 * Socket waits cut into STOP_POLL slices, with the stop flag read between slices; reads hand out
 * buffered bytes before touching the socket.
 */
#include "mero_usb/relay_client/socket_waits.h"

namespace mero::usb {

bool is_wait(const net::IoError& e) {
  return e.kind == net::IoKind::TimedOut || e.kind == net::IoKind::WouldBlock || e.kind == net::IoKind::Interrupted;
}

bool write_all_until_stop(net::TcpStream& to, std::span<const uint8_t> bytes, const std::atomic<bool>& stop) {
  while (!bytes.empty()) {
    auto n = to.write_now(bytes);
    if (!n) {
      // A real error or a stop ends the write; the wait's own result is ignored, as the retry
      // shows it.
      if (!is_wait(n.error()) || stop.load()) return false;
      (void)to.wait_writable(STOP_POLL);
      continue;
    }
    // Zero bytes accepted counts as failure, so the loop cannot spin without progress.
    if (*n == 0) return false;
    bytes = bytes.subspan(*n);
  }
  return true;
}

net::IoResult<std::size_t> read_until_stop(StreamReader& from, std::span<uint8_t> out, const std::atomic<bool>& stop) {
  while (true) {
    if (from.buffered() > 0) return from.read_some(out);
    if (stop.load()) return fail(net::io_error(net::IoKind::Interrupted, "the bridge is stopping"));
    auto n = from.stream().read_within(out, STOP_POLL);
    if (!n && is_wait(n.error())) continue;
    return n;
  }
}

}  // namespace mero::usb
