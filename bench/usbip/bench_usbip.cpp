// USB/IP through the whole bridge path on loopback: a USB/IP client talks to the proxy bridge,
// which forwards through the relay server to the host bridge, which runs the URBs on the fake
// device (it answers at once, so the figures are the bridges' own cost).
//
//   bench_usbip [--urbs N] [--mib N]
//
// Prints the round-trip time of one 512-byte bulk URB (median and 99th percentile) and the URB
// rate for OUT and IN, then MB/s of 64 KiB bulk URBs both ways. No assertions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_usb_access.h"
#include "relay_server.h"
#include "usbip/usbip_host.h"
#include "usbip/usbip_proxy.h"
#include "usbip_test_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace mero;
using namespace mero::usb;
using namespace mero::usb::usbip;
using test_support::SubmitRequest;
using test_support::UsbipTestClient;

struct Figures {
  double median_us = 0;
  double p99_us = 0;
  double per_second = 0;
};

Figures time_urbs(UsbipTestClient& client, FakeUsbDevice& device, uint32_t direction, int count) {
  const std::vector<uint8_t> payload(512, 0x42);
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (direction == USBIP_DIR_IN) device.queue_in(FAKE_BULK_IN, payload);
    SubmitRequest r{static_cast<uint32_t>(i + 1), direction, 1, 512, {}, {}};
    if (direction == USBIP_DIR_OUT) r.out = payload;
    const auto t0 = Clock::now();
    auto reply = client.submit(r);
    const auto t1 = Clock::now();
    if (!reply || reply->status != 0) {
      std::fprintf(stderr, "URB %d failed\n", i);
      break;
    }
    times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Figures f;
  if (times.empty()) return f;
  std::sort(times.begin(), times.end());
  f.median_us = times[times.size() / 2];
  f.p99_us = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  f.per_second = static_cast<double>(times.size()) / seconds;
  return f;
}

double throughput(UsbipTestClient& client, FakeUsbDevice& device, uint32_t direction, std::size_t total) {
  constexpr uint32_t CHUNK = 64 * 1024;
  const std::vector<uint8_t> payload(CHUNK, 0x5A);
  std::size_t moved = 0;
  uint32_t seq = 100000;
  const auto start = Clock::now();
  while (moved < total) {
    if (direction == USBIP_DIR_IN) device.queue_in(FAKE_BULK_IN, payload);
    SubmitRequest r{++seq, direction, 1, CHUNK, {}, {}};
    if (direction == USBIP_DIR_OUT) r.out = payload;
    auto reply = client.submit(r);
    if (!reply || reply->status != 0 || reply->actual_length != CHUNK) {
      std::fprintf(stderr, "bulk URB failed\n");
      return 0;
    }
    moved += CHUNK;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(moved) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int urbs = 5000;
  std::size_t mib = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--urbs") == 0) urbs = std::stoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mib") == 0) mib = static_cast<std::size_t>(std::stoul(argv[i + 1]));
  }

  boost::asio::io_context io{1};
  auto relay = relay::RelayServer::create(io, "127.0.0.1", 0);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    return 1;
  }
  (*relay)->start();
  std::thread relay_thread([&io] { io.run(); });

  FakeUsbAccess access;
  UsbDeviceFacts facts;
  facts.vendor_id = 0x1209;
  facts.product_id = 0x0001;
  facts.bus_text = "1";
  facts.address = 1;
  auto spec = fake_loopback_device(facts);
  spec.loopback.clear();  // OUT data is only kept; IN data is queued by the benchmark
  auto device = access.add(spec);

  UsbBindParams params;
  params.bridge_id = "bench";
  params.device_id = "1-1";
  params.mode = "usbip";
  params.relay_host = "127.0.0.1";
  params.relay_port = (*relay)->port();
  params.token = "t";
  params.local_port = 0;
  const auto quiet = std::make_shared<const StatusSink>([](const BridgeStatus&) {});

  BridgeContext host;
  host.params = params;
  host.params.role = "host";
  host.sink = quiet;
  UsbipHostOptions host_options;
  host_options.usb = &access;
  std::thread host_thread([&] { run_usbip_host(host, host_options); });

  BridgeContext proxy;
  proxy.params = params;
  proxy.params.role = "client";
  uint16_t proxy_port = 0;
  std::mutex port_lock;
  proxy.sink = std::make_shared<const StatusSink>([&](const BridgeStatus& s) {
    if (!s.local_endpoint || s.local_endpoint->rfind("127.0.0.1:", 0) != 0) return;
    std::lock_guard lock(port_lock);
    proxy_port = static_cast<uint16_t>(std::stoi(s.local_endpoint->substr(10)));
  });
  UsbipProxyOptions proxy_options;
  proxy_options.attach_tool = AttachToolLocator{};
  std::thread proxy_thread([&] { run_usbip_proxy(proxy, proxy_options); });
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(port_lock);
      if (proxy_port != 0) break;
    }
    std::this_thread::sleep_for(10ms);
  }

  auto stream = net::TcpStream::connect(net::SocketAddr::ipv4({127, 0, 0, 1}, proxy_port));
  if (!stream) {
    std::fprintf(stderr, "proxy: %s\n", stream.error().message.c_str());
    return 1;
  }
  UsbipTestClient client(std::move(stream).value());
  if (client.import("1-1").size() != 320) {
    std::fprintf(stderr, "import failed\n");
    return 1;
  }

  std::printf("USB/IP client -> proxy -> relay -> host -> fake device, loopback\n");
  for (const auto direction : {USBIP_DIR_OUT, USBIP_DIR_IN}) {
    const auto f = time_urbs(client, *device, direction, urbs);
    std::printf("512-byte bulk %-3s URB: median %.1f us, p99 %.1f us, %.0f URBs/s (%d URBs)\n",
                direction == USBIP_DIR_OUT ? "OUT" : "IN", f.median_us, f.p99_us, f.per_second, urbs);
  }
  for (const auto direction : {USBIP_DIR_OUT, USBIP_DIR_IN}) {
    std::printf("64 KiB bulk %-3s URBs: %.1f MB/s (%zu MiB)\n", direction == USBIP_DIR_OUT ? "OUT" : "IN",
                throughput(client, *device, direction, mib << 20), mib);
  }

  client.stream().shutdown(net::TcpStream::Shutdown::Both);
  host.stop->store(true);
  proxy.stop->store(true);
  host_thread.join();
  proxy_thread.join();
  io.stop();
  relay_thread.join();
  return 0;
}
