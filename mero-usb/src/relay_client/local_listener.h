// A bridge's listener on 127.0.0.1 and the loop that accepts its connections, shared by the
// client kinds (raw, serial, USB/IP proxy).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "mero_usb/manager/bridge_context.h"
#include "platform/net.h"
#include "mero_usb/relay_client/connection_threads.h"

namespace mero::usb {

// How long one wait for a connection lasts, and the pause after a failed accept.
inline constexpr std::chrono::milliseconds ACCEPT_WAIT{120};
inline constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{200};

// A listener on 127.0.0.1:wanted; when that port cannot be had (and it is not 0), on any free
// port. The error is that of the last attempt.
net::IoResult<net::TcpListener> bind_loopback(uint16_t wanted);

// Accepts connections until the bridge's stop flag is set, starting each on its own thread in
// threads (at most MAX_LOCAL_CONNECTIONS at once; one more is closed at once, unanswered).
void accept_until_stop(net::TcpListener& listener, const BridgeContext& bridge, ConnectionThreads& threads,
                       const std::function<void(net::TcpStream)>& on_connection);

}  // namespace mero::usb
