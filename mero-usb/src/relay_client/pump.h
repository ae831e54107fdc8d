// Joins a local TCP connection to a relay connection: two copier threads move bytes both ways
// until both directions have ended or the stop flag is set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/net.h"
#include "mero_usb/relay_client/relay_connect.h"
#include "mero_usb/relay_client/stream_reader.h"

namespace mero::usb {

inline constexpr std::size_t PUMP_BUFFER_SIZE = 32768;

// Counts local-to-relay bytes into tx and relay-to-local bytes (what the reader holds first)
// into rx. A copier that ends shuts down the sending side of its destination, so the far side
// sees the end of the stream. Both copiers see the stop flag within STOP_POLL (socket_waits.h).
// Both streams are closed when this returns.
void pump(net::TcpStream local, StreamReader relay, const std::atomic<bool>& stop, std::atomic<uint64_t>& tx,
          std::atomic<uint64_t>& rx);
inline void pump(net::TcpStream local, RelayConnection relay, const std::atomic<bool>& stop,
                 std::atomic<uint64_t>& tx, std::atomic<uint64_t>& rx) {
  pump(std::move(local), StreamReader(std::move(relay)), stop, tx, rx);
}

}  // namespace mero::usb
