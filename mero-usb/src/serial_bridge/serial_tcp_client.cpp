/*
 * Serves a local TCP endpoint for the serial client bridge and hands each accepted connection to
 * forward_to_relay, using the serial texts below for bind failure, listening address and stop.
 */
#include "mero_usb/serial_bridge/serial_tcp_client.h"

#include "mero_usb/relay_client/local_endpoint.h"

namespace mero::usb {

void run_serial_tcp_client(const BridgeContext& bridge) {
  static constexpr LocalEndpointTexts TEXTS{"Failed to bind local serial TCP port: {}",
                                            "Serial TCP endpoint listening at {}", "Serial TCP client stopped"};
  serve_local_endpoint(bridge, 0, TEXTS, [](net::TcpStream connection, const BridgeContext& b, const std::string& endpoint) {
    forward_to_relay(std::move(connection), b, endpoint, /*report_failure=*/false);
  });
}

}  // namespace mero::usb
