/*
 * Turns a bridge's request, current counters and VHCI probe into one BridgeStatus report.
 */
#include "mero_usb/manager/bridge_context.h"

namespace mero::usb {

void BridgeContext::report(std::string_view state, std::string detail,
                           std::optional<std::string> local_endpoint) const {
  BridgeStatus status;
  status.bridge_id = params.bridge_id;
  status.role = params.role;
  status.state = std::string(state);
  status.detail = std::move(detail);
  status.local_endpoint = std::move(local_endpoint);
  status.bytes_tx = counters->tx.load();
  status.bytes_rx = counters->rx.load();
  // A null pointer or an empty function counts as no VHCI.
  status.vhci_available = vhci_probe && *vhci_probe && (*vhci_probe)();
  // Without a sink the report is built and dropped.
  if (sink && *sink) (*sink)(status);
}

}  // namespace mero::usb
