#include "mero_usb/relay_client/pump.h"

#include <span>
#include <thread>
#include <vector>

#include "mero_usb/relay_client/socket_waits.h"

namespace mero::usb {
namespace {

void copy(StreamReader from, net::TcpStream to, const std::atomic<bool>& stop, std::atomic<uint64_t>& counter) {
  std::vector<uint8_t> buffer(PUMP_BUFFER_SIZE);
  while (true) {
    auto n = read_until_stop(from, buffer, stop);
    if (!n || *n == 0) break;
    if (!write_all_until_stop(to, std::span<const uint8_t>(buffer.data(), *n), stop)) break;
    counter.fetch_add(*n);
  }
  to.shutdown(net::TcpStream::Shutdown::Write);
}

}  // namespace

void pump(net::TcpStream local, StreamReader relay, const std::atomic<bool>& stop, std::atomic<uint64_t>& tx,
          std::atomic<uint64_t>& rx) {
  for (auto* s : {&local, &relay.stream()}) {
    (void)s->set_nodelay(true);
    // No time-out is left on either stream: reads wait by read_within, writes by readiness.
    (void)s->set_read_timeout(std::nullopt);
    (void)s->set_write_timeout(std::nullopt);
  }
  auto local2 = local.try_clone();
  auto remote2 = relay.stream().try_clone();
  if (!local2 || !remote2) return;  // both streams close here

  // Local to relay on a thread of its own; relay to local (what the reader holds first) here.
  std::thread to_relay(copy, StreamReader(std::move(local)), std::move(remote2).value(), std::cref(stop),
                       std::ref(tx));
  copy(std::move(relay), std::move(local2).value(), stop, rx);
  to_relay.join();
}

}  // namespace mero::usb
