// What the host bridges that read and write their relay connection themselves (raw host, serial
// host) share: the pause between relay attempts and writes that give way to the stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "manager/bridge_context.h"
#include "platform/net.h"

namespace mero::usb {

// The pause between failed relay connections.
inline constexpr std::chrono::milliseconds RELAY_RETRY_PAUSE{2000};

// Sleeps on the bridge's clock, in steps of at most 100 ms, until duration has passed or the stop
// flag is set.
void pause_unless_stopped(const BridgeContext& bridge, std::chrono::milliseconds duration);

// Writes every byte to a stream that has a send time-out, waiting out the time-outs while the
// stop flag is clear: a relay that stops reading cannot hold a bridge past a stop request.
// False when the stream failed or the stop flag ended the wait.
bool write_all_until_stop(net::TcpStream& to, std::span<const uint8_t> bytes, const std::atomic<bool>& stop);

}  // namespace mero::usb
