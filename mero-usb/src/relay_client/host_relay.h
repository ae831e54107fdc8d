// What the host bridges that read and write their relay connection themselves (raw host, serial
// host, USB/IP host) share: the pauses between relay connections.
#pragma once

#include <chrono>

#include "mero_usb/manager/bridge_context.h"

namespace mero::usb {

// The pause between failed relay connections, and the least time from one dial to the next.
inline constexpr std::chrono::milliseconds RELAY_RETRY_PAUSE{2000};

// Sleeps on the bridge's clock, in steps of at most 100 ms, until duration has passed or the stop
// flag is set.
void pause_unless_stopped(const BridgeContext& bridge, std::chrono::milliseconds duration);

// After a relay connection ended: waits out what is left of RELAY_RETRY_PAUSE since the relay
// accepted it (at accepted, on the bridge's clock), so that a relay that closes at once after
// its OK is not dialled again in a tight loop, while a connection that lasted is replaced at once.
void pause_after_short_connection(const BridgeContext& bridge, std::chrono::steady_clock::time_point accepted);

}  // namespace mero::usb
