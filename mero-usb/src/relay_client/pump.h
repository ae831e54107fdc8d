// Joins a local TCP connection to a relay connection: two copier threads move bytes both ways
// until both directions have ended or a stop is requested.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "platform/net.h"
#include "mero_usb/relay_client/relay_connect.h"
#include "mero_usb/relay_client/stream_reader.h"

namespace mero::usb {

inline constexpr std::size_t PUMP_BUFFER_SIZE = 32768;

// Counts local-to-relay bytes into tx and relay-to-local bytes (what the reader holds first)
// into rx. A copier that ends shuts down the sending side of its destination, so the far side
// sees the end of the stream. A stop request shuts both streams down, which ends both copiers at
// once. The second copier runs on a thread this call owns: both have ended and both streams are
// closed when it returns.
void pump(net::TcpStream local, StreamReader relay, std::stop_token stop, std::atomic<uint64_t>& tx,
          std::atomic<uint64_t>& rx);
inline void pump(net::TcpStream local, RelayConnection relay, std::stop_token stop, std::atomic<uint64_t>& tx,
                 std::atomic<uint64_t>& rx) {
  pump(std::move(local), StreamReader(std::move(relay)), stop, tx, rx);
}

}  // namespace mero::usb
