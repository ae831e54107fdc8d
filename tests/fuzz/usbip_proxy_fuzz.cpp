// Plays a local USB/IP client of the usbip-proxy-client bridge: each input is what one client
// sends on the proxy's 127.0.0.1 port before closing its side. A device-list request gets
// exactly the list of the described device; every other input gets its connection closed (an
// import reaches a relay that hangs up at once) without crashing, hanging or leaking.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "mero_usb/usbip/usbip_proxy.h"
#include "mero_usb/usbip/usbip_records.h"

namespace {

using namespace std::chrono_literals;
using namespace mero;

// One proxy for the whole run, on a port of its own.
struct Proxy {
  Proxy() {
    relay_thread = std::thread([this] {
      while (true) {
        auto peer = relay->accept();
        if (!peer) return;
      }
    });
    bridge.params.bridge_id = "fz";
    bridge.params.role = "client";
    bridge.params.mode = "usbip";
    bridge.params.device_id = "1-1";
    bridge.params.relay_host = "127.0.0.1";
    bridge.params.relay_port = relay->local_addr()->port();
    bridge.params.token = "t";
    bridge.params.local_port = 0;
    bridge.sink = std::make_shared<const usb::StatusSink>([this](const usb::BridgeStatus& s) {
      std::lock_guard lock(m);
      if (s.state == "active" && s.local_endpoint && endpoint.empty()) endpoint = *s.local_endpoint;
    });
    options.attach_tool.exists = [](const std::string&) { return false; };  // no attach tool here
    options.attach_tool.search = [] { return usb::ToolSearchRun{}; };
    options.request_timeout = 200ms;
    options.relay_timeouts.connect = 200ms;
    options.relay_timeouts.reply = 200ms;
    thread = std::thread([this] { usb::run_usbip_proxy(bridge, options); });
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      std::lock_guard lock(m);
      if (!endpoint.empty()) port = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.find(':') + 1)));
    }
    if (port == 0) __builtin_trap();
    description = usb::usbip::devlist_reply(usb::usbip::exported_description(bridge.params));
  }

  // The relay's port stays bound for the whole run, so no other program on the machine can take
  // it and answer; every connection to it is closed at once, so imports fail fast.
  net::IoResult<net::TcpListener> relay = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  std::thread relay_thread;
  usb::BridgeContext bridge;
  usb::UsbipProxyOptions options;
  std::thread thread;
  std::mutex m;
  std::string endpoint;
  uint16_t port = 0;
  std::vector<uint8_t> description;
};

bool starts_with_devlist_request(std::span<const uint8_t> b) {
  return b.size() >= 8 && b[0] == 0x01 && b[1] == 0x11 && b[2] == 0x80 && b[3] == 0x05;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Proxy* proxy = new Proxy();  // runs until the process ends
  auto client = net::TcpStream::connect(net::SocketAddr::ipv4({127, 0, 0, 1}, proxy->port), 5s);
  if (!client) __builtin_trap();
  (void)client->set_read_timeout(5s);
  (void)client->write_all(std::span<const uint8_t>(data, size));
  client->shutdown(net::TcpStream::Shutdown::Write);
  std::vector<uint8_t> reply;
  uint8_t chunk[4096];
  while (true) {
    auto n = client->read_some(chunk);
    if (!n) __builtin_trap();  // the proxy must close every connection well within 5 s
    if (*n == 0) break;
    reply.insert(reply.end(), chunk, chunk + *n);
  }
  const std::span<const uint8_t> input(data, size);
  if (starts_with_devlist_request(input) ? reply != proxy->description : !reply.empty()) __builtin_trap();
  return 0;
}
