/*
 * Runs a USB/IP server port on the loopback address for one bridged device and connects each
 * importing client to the remote host through the relay. run_usbip_proxy binds the port and fills
 * one ProxyShared with the device description, endpoint text and options before any thread starts,
 * so the connection handlers and the attach thread only read it. accept_until_stop hands each
 * accepted connection to handle_connection. That function answers a device list from the
 * description and sends an import, with any bytes read behind it, to the relay before pumping both
 * directions. When an attach tool is found, one thread waits attach_delay and then runs it against
 * the bound port.
 */
#include "mero_usb/usbip/usbip_proxy.h"

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "mero_usb/manager/attach_tool.h"
#include "mero_usb/relay_client/connection_threads.h"
#include "mero_usb/relay_client/local_listener.h"
#include "mero_usb/relay_client/pump.h"
#include "mero_usb/relay_client/stream_reader.h"
#include "mero_usb/usbip/usbip_host_connection.h"
#include "mero_usb/usbip/usbip_records.h"
#include "mero_usb/usbip/usbip_stream_input.h"
#include "util/utf8.h"

namespace mero::usb {
namespace {

using namespace usbip;

// Filled once in run_usbip_proxy and shared by pointer, so every connection and the attach thread
// see the same description and options.
struct ProxyShared {
  UsbDeviceInfo description;
  std::string endpoint;
  UsbipProxyOptions options;
};

void handle_connection(net::TcpStream connection, const BridgeContext& bridge, const ProxyShared& shared) {
  (void)connection.set_nodelay(true);
  StreamReader local_client(std::move(connection));
  // This read wait limits how long read_local_request waits for the first request.
  local_client.set_read_wait(shared.options.request_timeout);
  StreamInput input(local_client);
  const LocalRequest first = read_local_request(input);  // a client too slow to ask is closed, as any other failure
  if (first.kind == LocalRequest::Kind::DeviceList) {
    (void)local_client.stream().write_all(devlist_reply(shared.description));
    return;
  }
  // Any other kind of request drops the connection without a reply.
  if (first.kind != LocalRequest::Kind::Import) return;
  const auto& request = first.bytes;

  const UsbBindParams& p = bridge.params;
  auto relay = relay_connect(p.relay_host, p.relay_port, p.bridge_id, SIDE_CLIENT, p.token, shared.options.relay_timeouts);
  if (!relay) {
    bridge.report("error", fmt::format("Relay connect failed: {}", relay.error()), shared.endpoint);
    return;
  }
  // The request goes on as it came, with anything the client already sent behind it.
  std::vector<uint8_t> forward(request.begin(), request.end());
  // The reader may already hold bytes beyond the request, such as a first URB sent without waiting
  // for the reply. pump reads the raw stream, so those bytes would be lost if they were not
  // forwarded here.
  const auto ahead = local_client.take_buffered();
  forward.insert(forward.end(), ahead.begin(), ahead.end());
  if (!relay->stream.write_all(forward)) return;
  // These bytes are written before pump starts, so they are counted here.
  bridge.counters->tx.fetch_add(forward.size());
  bridge.report("active", "USB/IP session active — streaming URBs", shared.endpoint);
  // From here the local stream and the relay are handed to pump, which counts into tx and rx and
  // watches bridge.stop.
  pump(std::move(local_client.stream()), std::move(relay).value(), *bridge.stop, bridge.counters->tx, bridge.counters->rx);
}

void attach_once(const BridgeContext& bridge, const ProxyShared& shared, const std::string& tool, uint16_t port) {
  // The sleep goes through the bridge's clock, and a stop during it skips the tool run.
  bridge.clock->sleep_for(shared.options.attach_delay);
  if (bridge.stopping()) return;
  const auto args = attach_tool_arguments(shared.options.attach_tool, port, shared.description.busid);
  const auto outcome = shared.options.run_tool(tool, args);
  bridge.report("active", attach_result_text(outcome, port, shared.description.busid), shared.endpoint);
}

}  // namespace

std::string attach_result_text(const platform::ToolOutcome& outcome, uint16_t port, const std::string& busid) {
  if (!outcome.started) return fmt::format("usbip.exe launch failed: {}", outcome.launch_error);
  if (outcome.exit_code == 0) return fmt::format("Attached to Windows VHCI ({})", busid);
  const std::string error_text = platform::decode_tool_output(outcome.error_output);
  const std::string_view note = trim_unicode(error_text);
  if (!note.empty()) return fmt::format("usbip attach note: {}", note);
  return fmt::format("usbip attach exited {} — manual attach at 127.0.0.1:{}", outcome.exit_text, port);
}

void run_usbip_proxy(const BridgeContext& bridge, const UsbipProxyOptions& options) {
  // Without a configured local_port the proxy takes 3240, the usual USB/IP port.
  auto listener = bind_loopback(bridge.params.local_port.value_or(USBIP_PROXY_DEFAULT_PORT));
  // A bind failure and a local_addr failure end up in one result, so one error report covers both.
  auto bound = listener ? listener->local_addr() : net::IoResult<net::SocketAddr>(fail(listener.error()));
  if (!bound) {
    bridge.report("error", fmt::format("Failed to bind local USB/IP port: {}", bound.error().message));
    return;
  }
  // The port actually bound is the one put in the endpoint text and passed to the attach tool.
  const uint16_t port = bound->port();

  auto shared = std::make_shared<ProxyShared>();
  shared->description = exported_description(bridge.params);
  shared->endpoint = fmt::format("127.0.0.1:{} (busid {})", port, shared->description.busid);
  shared->options = options;

  const auto tool = find_attach_tool(options.attach_tool);
  const std::string detail =
      tool ? fmt::format("Ready — usbip attach on 127.0.0.1:{} ({})", port, *tool)
           : fmt::format("USB/IP proxy listening on 127.0.0.1:{} — busid {}", port, shared->description.busid);
  bridge.report("active", detail, shared->endpoint);

  {
    // The inner block ends the ConnectionThreads object before the stopped report and the listener
    // close.
    ConnectionThreads threads;
    if (auto attach_tool = find_attach_tool(options.attach_tool)) {
      // The lambda copies bridge and the shared pointer, so the thread keeps the description alive
      // on its own.
      threads.start([bridge, shared, path = *attach_tool, port] { attach_once(bridge, *shared, path, port); });
    }
    accept_until_stop(*listener, bridge, threads, [bridge, shared](net::TcpStream connection) {
      handle_connection(std::move(connection), bridge, *shared);
    });
  }
  bridge.report("stopped", "USB/IP client stopped");
  listener->close();
}

}  // namespace mero::usb
