// USB/IP through the whole bridge path on loopback: a USB/IP client talks to the proxy bridge,
// which forwards through the relay server to the host bridge, which runs the URBs on the fake
// device (it answers at once, on its own completion thread as libusb's event thread would, so
// the figures are the bridges' own cost).
//
//   bench_usbip [--urbs N] [--mib N] [--only TEXT] [--repeat N]
//
// --only runs the figures whose line starts with TEXT ("512-byte", "16 KiB bulk IN", "64 KiB",
// "interrupt"), for profiling one path at a time. --repeat runs every figure N times over and
// prints the median with the spread: on a shared machine one pass can be far off.
//
// Prints:
// - the round trip of one 512-byte bulk URB, OUT and IN (median, 99th percentile, URBs/s), and
//   beside it the same messages over bare sockets along the same hops (bare_chain.h): the floor
//   that the loopback and the thread hand-offs set on this machine at this moment;
// - bulk throughput with 16 KiB URBs, 1 and 16 in flight, both directions, and with 64 KiB URBs
//   one at a time (MB/s);
// - interrupt IN latency: from the device's data to the client's RET_SUBMIT (median, p99).
// No assertions.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bare_chain.h"
#include "mero_usb/fakes/fake_usb_access.h"
#include "relay_server.h"
#include "mero_usb/usbip/usbip_host.h"
#include "mero_usb/usbip/usbip_proxy.h"
#include "usbip_test_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace mero;
using namespace mero::usb;
using namespace mero::usb::usbip;
using test_support::SubmitRequest;
using test_support::UsbipTestClient;

// The benchmark's device: bulk OUT 0x01 (counted, not kept) and bulk IN endpoints that always
// have data ready, 512 bytes on 0x81, 16 KiB on 0x83, 64 KiB on 0x84; interrupt IN 0x82 answers
// only what the benchmark queues.
constexpr uint32_t EP_OUT = 1, EP_IN_512 = 1, EP_INTERRUPT = 2, EP_IN_16K = 3, EP_IN_64K = 4;

FakeUsbDeviceSpec bench_device() {
  FakeUsbDeviceSpec spec;
  spec.facts.vendor_id = 0x1209;
  spec.facts.product_id = 0x0001;
  spec.facts.bus_text = "1";
  spec.facts.address = 1;
  UsbConfiguration config;
  config.value = 1;
  config.settings.push_back(UsbInterfaceSetting{0, 0, 0xFF, 0, 0,
                                                {{0x01, UsbEndpointType::Bulk, 512},
                                                 {0x81, UsbEndpointType::Bulk, 512},
                                                 {0x83, UsbEndpointType::Bulk, 512},
                                                 {0x84, UsbEndpointType::Bulk, 512}}});
  config.settings.push_back(UsbInterfaceSetting{1, 0, 0x03, 0, 0, {{0x82, UsbEndpointType::Interrupt, 8}}});
  spec.configurations = {config};
  spec.keep_out_data = false;
  spec.in_scripts[0x81] = FakeInScript{{{std::vector<uint8_t>(512, 0x42), 0ms}}, true};
  spec.in_scripts[0x83] = FakeInScript{{{std::vector<uint8_t>(16 << 10, 0x43), 0ms}}, true};
  spec.in_scripts[0x84] = FakeInScript{{{std::vector<uint8_t>(64 << 10, 0x44), 0ms}}, true};
  return spec;
}

struct Figures {
  double median_us = 0;
  double p99_us = 0;
  double per_second = 0;
};

Figures summarise(std::vector<double> times, double seconds) {
  Figures f;
  if (times.empty()) return f;
  std::sort(times.begin(), times.end());
  f.median_us = times[times.size() / 2];
  f.p99_us = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  f.per_second = static_cast<double>(times.size()) / seconds;
  return f;
}

uint32_t next_seq = 1;

Figures round_trips(UsbipTestClient& client, uint32_t direction, int count) {
  const std::vector<uint8_t> payload(512, 0x42);
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    SubmitRequest r{next_seq++, direction, direction == USBIP_DIR_IN ? EP_IN_512 : EP_OUT, 512, {}, {}};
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
  return summarise(std::move(times), std::chrono::duration<double>(Clock::now() - start).count());
}

// The same round trips over bare sockets: a 512-byte OUT URB is 560 bytes out and 48 back, an IN
// one 48 out and 560 back.
Figures bare_round_trips(bench::BareChain& chain, int count) {
  const auto start = Clock::now();
  auto times = chain.round_trips(count);
  return summarise(std::move(times), std::chrono::duration<double>(Clock::now() - start).count());
}

// MB/s moving total bytes in URBs of `size`, keeping `depth` of them in flight.
double throughput(UsbipTestClient& client, uint32_t direction, uint32_t size, int depth, std::size_t total) {
  const uint32_t ep = direction == USBIP_DIR_OUT ? EP_OUT : size == (16u << 10) ? EP_IN_16K : EP_IN_64K;
  const std::vector<uint8_t> payload(size, 0x5A);
  const auto send_one = [&] {
    SubmitRequest r{next_seq++, direction, ep, size, {}, {}};
    if (direction == USBIP_DIR_OUT) r.out = payload;
    client.send_submit(r);
  };
  const std::size_t urbs = std::max<std::size_t>(1, total / size);
  std::size_t sent = 0, done = 0;
  const auto start = Clock::now();
  for (; sent < std::min<std::size_t>(urbs, static_cast<std::size_t>(depth)); ++sent) send_one();
  while (done < urbs) {
    auto reply = client.next_reply();
    if (!reply || reply->status != 0 || reply->actual_length != size) {
      std::fprintf(stderr, "bulk URB failed\n");
      return 0;
    }
    ++done;
    if (sent < urbs) {
      send_one();
      ++sent;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(urbs) * size / 1e6 / seconds;
}

// From the moment the device has the data to the client's RET_SUBMIT for the waiting URB.
Figures interrupt_latency(UsbipTestClient& client, FakeUsbDevice& device, int count) {
  std::vector<double> times;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    client.send_submit(SubmitRequest{next_seq++, USBIP_DIR_IN, EP_INTERRUPT, 8, {}, {}});
    while (device.pending_transfers() == 0) std::this_thread::sleep_for(50us);
    const auto t0 = Clock::now();
    device.queue_in(0x82, {1, 2, 3, 4, 5, 6, 7, 8});
    auto reply = client.next_reply();
    const auto t1 = Clock::now();
    if (!reply || reply->status != 0) {
      std::fprintf(stderr, "interrupt URB failed\n");
      break;
    }
    times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return summarise(std::move(times), std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  int urbs = 5000;
  std::size_t mib = 64;
  std::string only;
  int repeat = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::stoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--urbs") == 0) urbs = std::stoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mib") == 0) mib = static_cast<std::size_t>(std::stoul(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  const auto wanted = [&](const std::string& line) { return line.rfind(only, 0) == 0; };

  boost::asio::io_context io{1};
  auto relay = relay::RelayServer::create(io, "127.0.0.1", 0);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    return 1;
  }
  (*relay)->start();
  std::thread relay_thread([&io] { io.run(); });

  FakeUsbAccess access;
  auto device = access.add(bench_device());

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
  // Every figure over the passes: the median is printed, with the spread when there are several.
  std::map<std::string, std::vector<Figures>> passes;
  std::vector<std::string> order;
  const auto note = [&](const std::string& name, const Figures& f) {
    if (passes.find(name) == passes.end()) order.push_back(name);
    passes[name].push_back(f);
  };
  const std::size_t total = mib << 20;
  constexpr std::size_t URB_512 = URB_HEADER_SIZE + 512;
  auto bare_out = bench::BareChain::start(URB_512, URB_HEADER_SIZE);
  auto bare_in = bench::BareChain::start(URB_HEADER_SIZE, URB_512);
  if (!bare_out || !bare_in) {
    std::fprintf(stderr, "bare socket chain: no loopback sockets\n");
    return 1;
  }
  for (int pass = 0; pass < repeat; ++pass) {
    for (const auto direction : {USBIP_DIR_OUT, USBIP_DIR_IN}) {
      const char* way = direction == USBIP_DIR_OUT ? "OUT" : "IN";
      const std::string name = fmt::format("512-byte bulk {:<3} URB", way);
      if (!wanted(name)) continue;
      note(name, round_trips(client, direction, urbs));
      note(fmt::format("512-byte bulk {:<3} over bare sockets", way),
           bare_round_trips(direction == USBIP_DIR_OUT ? *bare_out : *bare_in, urbs));
    }
    for (const auto direction : {USBIP_DIR_OUT, USBIP_DIR_IN}) {
      const char* way = direction == USBIP_DIR_OUT ? "OUT" : "IN";
      for (const auto& [kib, depth] : {std::pair{16u, 1}, std::pair{16u, 16}, std::pair{64u, 1}}) {
        const std::string name = fmt::format("{} KiB bulk {:<3} URBs, {:>2} in flight", kib, way, depth);
        if (wanted(name)) note(name, Figures{0, 0, throughput(client, direction, kib << 10, depth, total)});
      }
    }
    if (wanted("interrupt IN")) {
      note("interrupt IN, device data to RET_SUBMIT", interrupt_latency(client, *device, std::max(1, urbs / 10)));
    }
  }
  for (const auto& name : order) {
    const auto& all = passes[name];
    // One field over the passes: its median, lowest and highest value.
    struct Spread {
      double median, low, high;
    };
    const auto over_passes = [&](double Figures::*field) {
      std::vector<double> v;
      for (const auto& f : all) v.push_back(f.*field);
      std::sort(v.begin(), v.end());
      return Spread{v[v.size() / 2], v.front(), v.back()};
    };
    const std::string passes_note = all.size() > 1 ? fmt::format(", median of {} passes", all.size()) : "";
    if (name.rfind("512-byte", 0) == 0 || name.rfind("interrupt", 0) == 0) {
      const Spread median = over_passes(&Figures::median_us);
      const int count = name.rfind("512-byte", 0) == 0 ? urbs : std::max(1, urbs / 10);
      std::printf("%s: median %.1f us, p99 %.1f us", name.c_str(), median.median, over_passes(&Figures::p99_us).median);
      // The bare-socket lines move messages of a URB's size, not URBs.
      const char* unit = name.find("bare sockets") != std::string::npos ? "messages" : "URBs";
      if (name.rfind("512-byte", 0) == 0) std::printf(", %.0f %s/s", over_passes(&Figures::per_second).median, unit);
      std::printf(" (%d %s%s", count, unit, passes_note.c_str());
      if (all.size() > 1) std::printf("; medians %.1f..%.1f us", median.low, median.high);
      std::printf(")\n");
    } else {
      const Spread rate = over_passes(&Figures::per_second);
      std::printf("%s: %.1f MB/s (%zu MiB%s", name.c_str(), rate.median, mib, passes_note.c_str());
      if (all.size() > 1) std::printf("; %.1f..%.1f MB/s", rate.low, rate.high);
      std::printf(")\n");
    }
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
