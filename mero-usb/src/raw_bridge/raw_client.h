// The raw-client bridge (mode "raw", role "client"): the remote device's raw byte stream on a
// local TCP port (9100, the raw printing port, unless "localPort" says otherwise).
#pragma once

#include "mero_usb/manager/bridge_context.h"

namespace mero::usb {

inline constexpr uint16_t RAW_CLIENT_DEFAULT_PORT = 9100;

void run_raw_client(const BridgeContext& bridge);

}  // namespace mero::usb
