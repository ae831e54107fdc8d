// The usbip-host bridge: exports one USB device of this PC over the USB/IP protocol through the
// relay (side "host"), with the URBs of the imported device running side by side, until the
// bridge is stopped.
#pragma once

#include <chrono>

#include "mero_usb/manager/bridge_context.h"
#include "mero_usb/platform/usb_access.h"
#include "mero_usb/relay_client/relay_connect.h"
#include "mero_usb/usbip/usbip_host_connection.h"

namespace mero::usb {

struct UsbipHostOptions {
  UsbAccess* usb = nullptr;                            // the system's devices when null
  std::chrono::milliseconds receive_timeout{500};     // longest wait for the peer between looks at the stop flag
  std::chrono::milliseconds retry_pause{2000};        // after a failed relay connect
  usbip::UsbipHostLimits limits;                       // control time-out, URBs in flight, ...
  RelayTimeouts relay_timeouts;
};

void run_usbip_host(const BridgeContext& bridge, const UsbipHostOptions& options = {});

}  // namespace mero::usb
