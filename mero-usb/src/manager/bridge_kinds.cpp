#include "manager/bridge_kinds.h"

#include <fmt/format.h>

#include "raw_bridge/raw_client.h"
#include "serial_bridge/serial_tcp_client.h"
#include "usbip/usbip_host.h"
#include "usbip/usbip_proxy.h"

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
      {"usbip", "host", [](const BridgeContext& bridge) { run_usbip_host(bridge); }},
      {"usbip", "client", [](const BridgeContext& bridge) { run_usbip_proxy(bridge); }},
      {"raw", "host", not_built("raw-host")},
      {"raw", "client", run_raw_client},
  };
}

}  // namespace mero::usb
