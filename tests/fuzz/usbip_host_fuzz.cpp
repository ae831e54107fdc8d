// Plays the relay for the usbip-host bridge: after the handshake it sends the input as the
// remote peer's USB/IP stream (device list and import requests, then URB headers with their data)
// and closes its side. The host runs it against the fake loopback device and must answer, let
// the device go and stay ready, without crashing, hanging or leaking.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>

#include "mero_usb/fakes/fake_usb_access.h"
#include "platform/net.h"
#include "mero_usb/usbip/usbip_host.h"

namespace {

using namespace std::chrono_literals;
using namespace mero;

mero::usb::UsbDeviceFacts device_facts() {
  mero::usb::UsbDeviceFacts f;
  f.vendor_id = 0x1209;
  f.product_id = 0x0001;
  f.bcd_device = 0x0200;
  f.bus_text = "1";
  f.address = 1;
  f.speed = mero::usb::UsbSpeed::Full;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto listener = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  if (!listener) __builtin_trap();
  usb::FakeUsbAccess devices;
  auto device = devices.add(usb::fake_loopback_device(device_facts()));

  usb::BridgeContext bridge;
  bridge.params.bridge_id = "fz";
  bridge.params.role = "host";
  bridge.params.mode = "usbip";
  bridge.params.device_id = "1-1";
  bridge.params.relay_host = "127.0.0.1";
  bridge.params.relay_port = listener->local_addr()->port();
  bridge.params.token = "t";
  bridge.sink = std::make_shared<const usb::StatusSink>([](const usb::BridgeStatus&) {});
  usb::UsbipHostOptions options;
  options.usb = &devices;
  options.limits.session.control_timeout = 1ms;
  options.receive_timeout = 5ms;
  options.retry_pause = 0ms;
  options.relay_timeouts.reply = 20ms;
  std::thread host([&] { usb::run_usbip_host(bridge, options); });

  auto relay = listener->accept_for(5s);
  if (relay) {
    (void)relay->set_read_timeout(5s);
    std::string line;  // the host's handshake
    uint8_t c = 0;
    while (line.size() < 256) {
      auto n = relay->read_some(std::span(&c, 1));
      if (!n || *n == 0) break;
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    (void)relay->write_all(std::string_view("OK\n"));
    (void)relay->write_all(std::span<const uint8_t>(data, size));
    relay->shutdown(net::TcpStream::Shutdown::Write);
    uint8_t sink[65536];  // the host's answers, until it lets the connection go
    while (true) {
      auto n = relay->read_some(sink);
      if (!n || *n == 0) break;
    }
  }
  bridge.stop->store(true);
  host.join();
  if (device->open_handles() != 0) __builtin_trap();  // every session gave the device back
  return 0;
}
