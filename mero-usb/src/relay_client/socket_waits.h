// How the bridges wait on their sockets: a stop request shuts the socket down (stop_wakes.h), which
// ends the wait at once; the waits also go in slices of STOP_POLL, looking at the stop token
// between them, for a socket that could not be given a waker. Writes wait for readiness (poll, WSAPoll on Windows): no send time-out is set, as
// after one expires a Winsock socket is in an undefined state. Reads wait by TcpStream::read_within
// (in the receive itself where an expired receive time-out leaves the socket usable, by readiness
// elsewhere).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>

#include "platform/net.h"
#include "mero_usb/relay_client/stream_reader.h"

namespace mero::usb {

// The longest a wait on a socket goes without looking at the stop token.
inline constexpr std::chrono::milliseconds STOP_POLL{200};

// True when a socket call gave up waiting and did nothing: a time-out, "would block", or a
// signal. Nothing was lost; the caller may call again.
bool is_wait(const net::IoError& e);

// Writes every byte, waiting for room until a stop is requested: a peer that stops reading
// cannot hold a bridge past a stop request. False when the stream failed or the stop ended the
// wait (what was written by then stays written).
bool write_all_until_stop(net::TcpStream& to, std::span<const uint8_t> bytes, std::stop_token stop);

// Some bytes (buffered ones first), 0 at the end of the stream, or an error; waits for data
// until a stop is requested. A stop ends the wait with an error of kind Interrupted (or, when it
// shut the stream down, with its end).
net::IoResult<std::size_t> read_until_stop(StreamReader& from, std::span<uint8_t> out, std::stop_token stop);

}  // namespace mero::usb
