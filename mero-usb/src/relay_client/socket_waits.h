// How the bridges wait on their sockets: in slices of STOP_POLL, looking at the bridge's stop flag
// between them. Writes wait for readiness (poll, WSAPoll on Windows): no send time-out is set, as
// after one expires a Winsock socket is in an undefined state. Reads wait by TcpStream::read_within
// (in the receive itself where an expired receive time-out leaves the socket usable, by readiness
// elsewhere).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "platform/net.h"
#include "mero_usb/relay_client/stream_reader.h"

namespace mero::usb {

// The longest a wait on a socket goes without looking at the stop flag.
inline constexpr std::chrono::milliseconds STOP_POLL{200};

// True when a socket call gave up waiting and did nothing: a time-out, "would block", or a
// signal. Nothing was lost; the caller may call again.
bool is_wait(const net::IoError& e);

// Writes every byte, waiting for room while the stop flag is clear: a peer that stops reading
// cannot hold a bridge past a stop request. False when the stream failed or the stop flag ended
// the wait (what was written by then stays written).
bool write_all_until_stop(net::TcpStream& to, std::span<const uint8_t> bytes, const std::atomic<bool>& stop);

// Some bytes (buffered ones first), 0 at the end of the stream, or an error; waits for data
// while the stop flag is clear. A stop ends the wait with an error of kind Interrupted.
net::IoResult<std::size_t> read_until_stop(StreamReader& from, std::span<uint8_t> out, const std::atomic<bool>& stop);

}  // namespace mero::usb
