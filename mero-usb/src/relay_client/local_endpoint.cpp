/*
 * Runs a client bridge's local endpoint: it binds a loopback listener, reports the address
 * actually bound and hands each accepted connection to a thread of its own. On stop it joins those
 * threads before reporting "stopped". forward_to_relay is the usual body for each connection: it
 * dials the relay as a client, then pumps bytes both ways.
 */
#include "mero_usb/relay_client/local_endpoint.h"

#include <fmt/format.h>

#include <memory>

#include "mero_usb/relay_client/connection_threads.h"
#include "mero_usb/relay_client/local_listener.h"
#include "mero_usb/relay_client/pump.h"
#include "mero_usb/relay_client/relay_connect.h"

namespace mero::usb {

void serve_local_endpoint(const BridgeContext& bridge, uint16_t default_port, const LocalEndpointTexts& texts,
                          const LocalConnectionHandler& on_connection) {
  // bind_loopback falls back to a free port when this one cannot be bound.
  auto listener = bind_loopback(bridge.params.local_port.value_or(default_port));
  if (!listener) {
    bridge.report("error", fmt::format(fmt::runtime(texts.bind_failed), listener.error().message));
    return;
  }
  auto bound = listener->local_addr();
  if (!bound) {
    bridge.report("error", fmt::format(fmt::runtime(texts.bind_failed), bound.error().message));
    return;
  }
  // The reported port is the one actually bound, which differs from the requested one after a
  // fallback.
  const std::string endpoint = fmt::format("tcp://127.0.0.1:{}", bound->port());
  bridge.report("active", fmt::format(fmt::runtime(texts.listening), endpoint), endpoint);

  {
    // The scope makes the ConnectionThreads destructor request stop and join every connection
    // thread before "stopped" is reported and the listener closes.
    ConnectionThreads connections;
    // Bridge and endpoint are captured by value, so each connection thread works on its own
    // copies.
    accept_until_stop(*listener, bridge, connections, [bridge, endpoint, on_connection](net::TcpStream connection) {
      on_connection(std::move(connection), bridge, endpoint);
    });
  }
  bridge.report("stopped", texts.stopped);
  listener->close();
}

void forward_to_relay(net::TcpStream connection, const BridgeContext& bridge, const std::string& endpoint,
                      bool report_failure, const RelayTimeouts& timeouts) {
  const UsbBindParams& p = bridge.params;
  auto relay = relay_connect(p.relay_host, p.relay_port, p.bridge_id, SIDE_CLIENT, p.token, timeouts);
  if (!relay) {
    if (report_failure) bridge.report("error", fmt::format("Relay connect failed: {}", relay.error()), endpoint);
    return;  // the local connection closes here
  }
  // Local-to-relay bytes are counted as tx and relay-to-local bytes as rx.
  pump(std::move(connection), std::move(relay).value(), *bridge.stop, bridge.counters->tx, bridge.counters->rx);
}

}  // namespace mero::usb
