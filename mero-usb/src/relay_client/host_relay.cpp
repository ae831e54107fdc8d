/*
 * Waits between relay connections in short slices of the bridge's clock, so that a stop request
 * cuts any wait short.
 */
#include "mero_usb/relay_client/host_relay.h"

#include <algorithm>

namespace mero::usb {

void pause_unless_stopped(const BridgeContext& bridge, std::chrono::milliseconds duration) {
  constexpr std::chrono::milliseconds STEP{100};
  while (duration.count() > 0 && !bridge.stopping()) {
    // The last slice takes only what remains: a 250 ms pause sleeps 100, 100, then 50 ms.
    const auto step = std::min(duration, STEP);
    bridge.clock->sleep_for(step);
    duration -= step;
  }
}

void pause_after_short_connection(const BridgeContext& bridge, std::chrono::steady_clock::time_point accepted) {
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(bridge.clock->now() - accepted);
  // A connection that lasted 500 ms is followed by a 1500 ms pause; one that lasted 2000 ms or
  // more gets none.
  if (lasted < RELAY_RETRY_PAUSE) pause_unless_stopped(bridge, RELAY_RETRY_PAUSE - lasted);
}

}  // namespace mero::usb
