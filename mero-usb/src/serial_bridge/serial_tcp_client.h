// The serial-tcp-client bridge (mode "serial", role "client"): the remote COM port's byte stream
// on a local TCP port (any free port unless "localPort" says otherwise).
#pragma once

#include "mero_usb/manager/bridge_context.h"

namespace mero::usb {

void run_serial_tcp_client(const BridgeContext& bridge);

}  // namespace mero::usb
