/*
 * Runs the raw client bridge: a loopback endpoint, on port 9100 unless configured otherwise,
 * forwards each accepted connection to the relay as a client and reports a failed relay connect as
 * an error.
 */
#include "mero_usb/raw_bridge/raw_client.h"

#include "mero_usb/relay_client/local_endpoint.h"

namespace mero::usb {

void run_raw_client(const BridgeContext& bridge) {
  static constexpr LocalEndpointTexts TEXTS{"Could not bind local raw TCP port: {}", "Raw USB TCP endpoint listening at {}",
                                            "Raw TCP client stopped"};
  serve_local_endpoint(bridge, RAW_CLIENT_DEFAULT_PORT, TEXTS,
                       [](net::TcpStream connection, const BridgeContext& b, const std::string& endpoint) {
                         forward_to_relay(std::move(connection), b, endpoint, /*report_failure=*/true);
                       });
}

}  // namespace mero::usb
