#include "usbip/usbip_host.h"

#include <fmt/format.h>

#include "relay_client/relay_reader.h"
#include "usbip/usbip_relay_input.h"
#include "usbip/usbip_reply_sink.h"

namespace mero::usb {
namespace {

using namespace usbip;

// Sleeps in slices so that a stop request is noticed.
void pause(const BridgeContext& bridge, std::chrono::milliseconds total) {
  while (total.count() > 0 && !bridge.stopping()) {
    const auto step = std::min(total, std::chrono::milliseconds(100));
    bridge.clock->sleep_for(step);
    total -= step;
  }
}

void serve_relay_connection(const BridgeContext& bridge, const UsbipHostOptions& options, UsbAccess& usb,
                            RelayReader& reader) {
  auto write_side = reader.stream().try_clone();
  if (!write_side) return;
  RelayInput input(reader);
  UsbipStreamWriter writer(std::move(write_side).value(), bridge.counters->tx);
  const auto end = UsbipHostConnection(bridge, usb, input, writer, options.limits).serve();
  // A stopped bridge does not wait for a peer that is slow to take the last answers.
  if (end == UsbipConnectionEnd::Stopped) reader.stream().shutdown(net::TcpStream::Shutdown::Both);
}

}  // namespace

void run_usbip_host(const BridgeContext& bridge, const UsbipHostOptions& options) {
  UsbAccess& usb = options.usb != nullptr ? *options.usb : system_usb_access();
  const UsbBindParams& p = bridge.params;
  bridge.report("waiting", "Connecting to Mero USB relay...");
  while (!bridge.stopping()) {
    auto relay = relay_connect(p.relay_host, p.relay_port, p.bridge_id, SIDE_HOST, p.token, options.relay_timeouts);
    if (!relay) {
      bridge.report("waiting", fmt::format("Relay reconnect pending: {}", relay.error()));
      pause(bridge, options.retry_pause);
      continue;
    }
    RelayReader reader(std::move(relay).value());
    (void)reader.stream().set_read_timeout(options.receive_timeout);
    bridge.report("waiting", fmt::format("USB/IP host ready on relay ({})", p.device_id));
    serve_relay_connection(bridge, options, usb, reader);
  }
  bridge.report("stopped", "USB/IP host stopped");
}

}  // namespace mero::usb
