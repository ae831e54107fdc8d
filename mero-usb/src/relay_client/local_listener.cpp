/*
 * Binds the loopback listener and runs the accept loop, which hands each connection to a thread
 * within a connection limit.
 */
#include "mero_usb/relay_client/local_listener.h"

#include <memory>

namespace mero::usb {

net::IoResult<net::TcpListener> bind_loopback(uint16_t wanted) {
  auto listener = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, wanted));
  // Port 0 already asks for any free port, so only a nonzero wanted port gets a second try.
  if (!listener && wanted != 0) listener = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  return listener;
}

void accept_until_stop(net::TcpListener& listener, const BridgeContext& bridge, ConnectionThreads& threads,
                       const std::function<void(net::TcpStream)>& on_connection) {
  while (!bridge.stopping()) {
    // Each wait lasts at most ACCEPT_WAIT, so the stop flag is checked about every 120 ms.
    auto accepted = listener.accept_for(ACCEPT_WAIT);
    // Reaping before the limit check lets threads that finished during this wait free their slots.
    threads.reap();
    if (!accepted) {
      // WouldBlock and TimedOut only mean no connection came; other errors pause so that a failing
      // accept does not spin.
      if (accepted.error().kind != net::IoKind::WouldBlock && accepted.error().kind != net::IoKind::TimedOut) {
        bridge.clock->sleep_for(ACCEPT_ERROR_PAUSE);
      }
      continue;
    }
    if (threads.running() >= MAX_LOCAL_CONNECTIONS) {
      accepted->close();
      continue;
    }
    // std::function needs a copyable callable, so the stream is held through a shared_ptr and
    // moved out once on the thread.
    auto connection = std::make_shared<net::TcpStream>(std::move(accepted).value());
    threads.start([connection, on_connection] { on_connection(std::move(*connection)); });
  }
}

}  // namespace mero::usb
