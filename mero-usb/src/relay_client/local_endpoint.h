// The local TCP endpoint of the client-side bridges: a listener on 127.0.0.1 whose every
// accepted connection is handed to its own thread, until the bridge is stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mero_usb/manager/bridge_context.h"
#include "platform/net.h"
#include "mero_usb/relay_client/connection_threads.h"
#include "mero_usb/relay_client/relay_connect.h"

namespace mero::usb {

struct LocalEndpointTexts {
  const char* bind_failed;  // filled with the error text
  const char* listening;    // filled with the endpoint text
  const char* stopped;
};

// Runs on its own thread with its own copy of the bridge context.
using LocalConnectionHandler =
    std::function<void(net::TcpStream connection, const BridgeContext& bridge, const std::string& endpoint)>;

// Listens on "localPort" (else default_port; port 0 if that is taken), reports "active" with
// the endpoint "tcp://127.0.0.1:{port}", serves connections until the stop flag is set, then
// reports "stopped". Connection threads still running end by themselves through the stop flag.
void serve_local_endpoint(const BridgeContext& bridge, uint16_t default_port, const LocalEndpointTexts& texts,
                          const LocalConnectionHandler& on_connection);

// The forwarding of the raw and serial client kinds: one relay connection (side "client") per
// local connection, then the pump. When the relay cannot be reached the local connection is
// closed, after an "error" report "Relay connect failed: {}" if report_failure is set.
void forward_to_relay(net::TcpStream connection, const BridgeContext& bridge, const std::string& endpoint,
                      bool report_failure, const RelayTimeouts& timeouts = {});

}  // namespace mero::usb
