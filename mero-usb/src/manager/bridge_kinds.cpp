/*
 * Lists the bridge kinds for the six (mode, role) pairs, each with its worker. The host kinds are
 * given the agent's USB access, so a build with test hooks serves them the scripted devices. The
 * client kinds run without USB access.
 */
#include "mero_usb/manager/bridge_kinds.h"

#include "mero_usb/manager/agent_usb_access.h"
#include "mero_usb/raw_bridge/raw_client.h"
#include "mero_usb/raw_bridge/raw_host.h"
#include "mero_usb/serial_bridge/serial_host.h"
#include "mero_usb/serial_bridge/serial_tcp_client.h"
#include "mero_usb/usbip/usbip_host.h"
#include "mero_usb/usbip/usbip_proxy.h"

namespace mero::usb {

std::vector<BridgeKind> default_bridge_kinds() {
  // Mode and role are written in lower case here because the manager compares them with the
  // lower-cased request.
  return {
      {"serial", "host",
       [](const BridgeContext& b) {
         SerialHostSystem system;
         system.usb = &agent_usb_access();
         run_serial_host(b, system);
       }},
      {"serial", "client", run_serial_tcp_client},
      {"usbip", "host",
       [](const BridgeContext& bridge) {
         UsbipHostOptions options;
         options.usb = &agent_usb_access();
         run_usbip_host(bridge, options);
       }},
      {"usbip", "client", [](const BridgeContext& bridge) { run_usbip_proxy(bridge); }},
      {"raw", "host",
       [](const BridgeContext& b) {
         RawHostSystem system;
         system.usb = &agent_usb_access();
         run_raw_host(b, system);
       }},
      {"raw", "client", run_raw_client},
  };
}

}  // namespace mero::usb
