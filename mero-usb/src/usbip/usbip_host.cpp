/*
 * Runs the host side of the bridge by connecting to the relay again and again until the bridge
 * stops, serving USB/IP on each connection through a UsbipHostConnection. The connection reads
 * through a StreamReader and writes through a clone of the same stream. A failed connect is
 * reported and followed by a pause.
 */
#include "mero_usb/usbip/usbip_host.h"

#include <fmt/format.h>

#include "mero_usb/relay_client/host_relay.h"
#include "mero_usb/relay_client/stream_reader.h"
#include "mero_usb/usbip/usbip_reply_sink.h"
#include "mero_usb/usbip/usbip_stream_input.h"

namespace mero::usb {
namespace {

using namespace usbip;

void serve_relay_connection(const BridgeContext& bridge, const UsbipHostOptions& options, UsbAccess& usb,
                            StreamReader& reader) {
  // Answers go out through their own handle on the stream; when cloning fails the connection is
  // dropped without serving, and the loop in run_usbip_host connects again.
  auto write_side = reader.stream().try_clone();
  if (!write_side) return;
  StreamInput input(reader);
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
  // Each pass serves one relay connection. After the peer leaves or the device goes, the loop
  // connects anew for the next attach.
  while (!bridge.stopping()) {
    auto relay = relay_connect(p.relay_host, p.relay_port, p.bridge_id, SIDE_HOST, p.token, options.relay_timeouts);
    if (!relay) {
      bridge.report("waiting", fmt::format("Relay reconnect pending: {}", relay.error()));
      pause_unless_stopped(bridge, options.retry_pause);
      continue;
    }
    StreamReader reader(std::move(relay).value());
    // With this wait a read returns Wait now and then, so UsbipHostConnection::read can look at
    // the stop flag and probe an idle device.
    reader.set_read_wait(options.receive_timeout);
    bridge.report("waiting", fmt::format("USB/IP host ready on relay ({})", p.device_id));
    serve_relay_connection(bridge, options, usb, reader);
  }
  bridge.report("stopped", "USB/IP host stopped");
}

}  // namespace mero::usb
