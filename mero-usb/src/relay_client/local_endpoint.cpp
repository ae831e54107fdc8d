#include "relay_client/local_endpoint.h"

#include <fmt/format.h>

#include <memory>

#include "relay_client/connection_threads.h"
#include "relay_client/pump.h"
#include "relay_client/relay_connect.h"

namespace mero::usb {
namespace {

constexpr auto ACCEPT_WAIT = std::chrono::milliseconds(120);
constexpr auto ACCEPT_ERROR_PAUSE = std::chrono::milliseconds(200);

net::IoResult<net::TcpListener> bind_loopback(uint16_t port) {
  return net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, port));
}

}  // namespace

void serve_local_endpoint(const BridgeContext& bridge, uint16_t default_port, const LocalEndpointTexts& texts,
                          const LocalConnectionHandler& on_connection) {
  const uint16_t wanted = bridge.params.local_port.value_or(default_port);
  auto listener = bind_loopback(wanted);
  if (!listener && wanted != 0) listener = bind_loopback(0);
  if (!listener) {
    bridge.report("error", fmt::format(fmt::runtime(texts.bind_failed), listener.error().message));
    return;
  }
  auto bound = listener->local_addr();
  if (!bound) {
    bridge.report("error", fmt::format(fmt::runtime(texts.bind_failed), bound.error().message));
    return;
  }
  const std::string endpoint = fmt::format("tcp://127.0.0.1:{}", bound->port());
  bridge.report("active", fmt::format(fmt::runtime(texts.listening), endpoint), endpoint);

  {
    ConnectionThreads connections;
    while (!bridge.stopping()) {
      auto accepted = listener->accept_for(ACCEPT_WAIT);
      connections.reap();
      if (!accepted) {
        if (accepted.error().kind != net::IoKind::WouldBlock && accepted.error().kind != net::IoKind::TimedOut) {
          bridge.clock->sleep_for(ACCEPT_ERROR_PAUSE);
        }
        continue;
      }
      if (connections.running() >= MAX_LOCAL_CONNECTIONS) {
        accepted->close();  // over the limit: closed at once, as the endpoint's other refusals are
        continue;
      }
      auto shared = std::make_shared<net::TcpStream>(std::move(accepted).value());
      connections.start([shared, bridge, endpoint, on_connection] {
        on_connection(std::move(*shared), bridge, endpoint);
      });
    }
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
  pump(std::move(connection), std::move(relay).value(), *bridge.stop, bridge.counters->tx, bridge.counters->rx);
}

}  // namespace mero::usb
