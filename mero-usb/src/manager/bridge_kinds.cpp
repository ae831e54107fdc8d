#include "manager/bridge_kinds.h"

#include <fmt/format.h>

#include "raw_bridge/raw_client.h"
#include "serial_bridge/serial_tcp_client.h"

namespace mero::usb {
namespace {

BridgeWorker not_built(const char* kind) {
  return [kind](const BridgeContext& bridge) {
    bridge.report("error", fmt::format("The {} bridge is not available in this build", kind));
  };
}

}  // namespace

std::vector<BridgeKind> default_bridge_kinds() {
  return {
      {"serial", "host", not_built("serial-host")},
      {"serial", "client", run_serial_tcp_client},
      {"usbip", "host", not_built("usbip-host")},
      {"usbip", "client", not_built("usbip-proxy-client")},
      {"raw", "host", not_built("raw-host")},
      {"raw", "client", run_raw_client},
  };
}

}  // namespace mero::usb
