#include "relay_client/pump.h"

#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace mero::usb {
namespace {

bool is_wait(const net::IoError& e) { return e.kind == net::IoKind::TimedOut || e.kind == net::IoKind::WouldBlock; }

// Writes every byte, waiting out send time-outs while the stop flag is clear: a peer that stops
// reading cannot hold a copier past a stop request.
bool write_all_until_stop(net::TcpStream& to, std::span<const uint8_t> bytes, const std::atomic<bool>& stop) {
  while (!bytes.empty()) {
    auto n = to.write_some(bytes);
    if (!n) {
      if (is_wait(n.error()) && !stop.load()) continue;
      return false;
    }
    if (*n == 0) return false;
    bytes = bytes.subspan(*n);
  }
  return true;
}

void copy(net::TcpStream from, net::TcpStream to, std::vector<uint8_t> first, const std::atomic<bool>& stop,
          std::atomic<uint64_t>& counter) {
  bool open = true;
  if (!first.empty()) {
    open = write_all_until_stop(to, first, stop);
    if (open) counter.fetch_add(first.size());
  }
  std::vector<uint8_t> buffer(PUMP_BUFFER_SIZE);
  while (open && !stop.load()) {
    auto n = from.read_some(buffer);
    if (!n) {
      if (is_wait(n.error()) || n.error().kind == net::IoKind::Interrupted) continue;
      break;
    }
    if (*n == 0) break;
    if (!write_all_until_stop(to, std::span<const uint8_t>(buffer.data(), *n), stop)) break;
    counter.fetch_add(*n);
  }
  to.shutdown(net::TcpStream::Shutdown::Write);
}

}  // namespace

void pump(net::TcpStream local, RelayReader relay, const std::atomic<bool>& stop, std::atomic<uint64_t>& tx,
          std::atomic<uint64_t>& rx) {
  std::vector<uint8_t> first = relay.take_buffered();
  net::TcpStream remote = std::move(relay.stream());
  for (auto* s : {&local, &remote}) {
    (void)s->set_nodelay(true);
    (void)s->set_read_timeout(PUMP_POLL);
    (void)s->set_write_timeout(PUMP_POLL);
  }
  auto local2 = local.try_clone();
  auto remote2 = remote.try_clone();
  if (!local2 || !remote2) return;  // both streams close here

  std::thread to_relay(copy, std::move(local), std::move(remote), std::vector<uint8_t>{}, std::cref(stop),
                       std::ref(tx));
  copy(std::move(remote2).value(), std::move(local2).value(), std::move(first), stop, rx);
  to_relay.join();
}

}  // namespace mero::usb
