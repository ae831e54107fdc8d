#include "relay_client/host_relay.h"

#include <algorithm>

namespace mero::usb {

void pause_unless_stopped(const BridgeContext& bridge, std::chrono::milliseconds duration) {
  constexpr std::chrono::milliseconds STEP{100};
  while (duration.count() > 0 && !bridge.stopping()) {
    const auto step = std::min(duration, STEP);
    bridge.clock->sleep_for(step);
    duration -= step;
  }
}

bool write_all_until_stop(net::TcpStream& to, std::span<const uint8_t> bytes, const std::atomic<bool>& stop) {
  while (!bytes.empty()) {
    auto n = to.write_some(bytes);
    if (!n) {
      const auto kind = n.error().kind;
      const bool wait = kind == net::IoKind::TimedOut || kind == net::IoKind::WouldBlock ||
                        kind == net::IoKind::Interrupted;
      if (wait && !stop.load()) continue;
      return false;
    }
    if (*n == 0) return false;
    bytes = bytes.subspan(*n);
  }
  return true;
}

}  // namespace mero::usb
