// The raw-host bridge on the in-memory device set: the interface it chooses, its start-up
// errors, one-way and two-way streams, relay reconnections; and the whole raw path, a local
// program on the raw-client endpoint printing through mero-relay to the fake device.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host_bridge_test_support.h"
#include "mero_usb/fakes/fake_usb_access.h"
#include "mero_usb/raw_bridge/raw_client.h"
#include "mero_usb/raw_bridge/raw_host.h"
#include "relay_server.h"
#include "relay_test_support.h"
#include "support/fake_clock.h"

namespace mero::usb {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::closed_port;
using test_support::HandingRelay;
using test_support::host_request;
using test_support::in_state;
using test_support::read_exactly;
using test_support::RunningBridge;
using test_support::ScriptedRelay;
using test_support::StatusLog;
using test_support::wait_count;

std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

UsbEndpointDescriptor bulk(uint8_t address) { return {address, UsbEndpointType::Bulk, 512}; }
UsbEndpointDescriptor interrupt(uint8_t address) { return {address, UsbEndpointType::Interrupt, 8}; }

UsbInterfaceSetting setting(uint8_t number, uint8_t cls, std::vector<UsbEndpointDescriptor> endpoints) {
  UsbInterfaceSetting s;
  s.interface_number = number;
  s.class_code = cls;
  s.endpoints = std::move(endpoints);
  return s;
}

// Bus "1" and address 4 describe the device named by the device_id "1-4" that host_request sets.
// Each setting is mirrored into facts.interfaces, and configuration 1 holds all settings and is
// active.
FakeUsbDeviceSpec device_at_1_4(std::vector<UsbInterfaceSetting> settings) {
  FakeUsbDeviceSpec spec;
  spec.facts.vendor_id = 0x04b8;
  spec.facts.product_id = 0x0202;
  spec.facts.address = 4;
  spec.facts.bus_text = "1";
  spec.facts.class_code = 0;
  for (const auto& s : settings) spec.facts.interfaces.push_back({s.interface_number, s.class_code, 0, 0});
  spec.configurations = {UsbConfiguration{1, std::move(settings)}};
  spec.active_configuration = 1;
  return spec;
}

// A receipt printer: one interface with only a bulk OUT endpoint.
FakeUsbDeviceSpec printer() { return device_at_1_4({setting(0, 0x07, {bulk(0x01)})}); }

// A composite device: interface 0 has only an interrupt IN endpoint; interface 1 has bulk IN and OUT.
FakeUsbDeviceSpec composite() {
  return device_at_1_4({setting(0, 0x03, {interrupt(0x81)}), setting(1, 0xFF, {bulk(0x82), bulk(0x02)})});
}

// The worker captures usb by reference. Each test declares usb before its RunningBridge, so the
// access outlives the worker thread.
std::function<void(const BridgeContext&)> raw_host_on(FakeUsbAccess& usb) {
  return [&usb](const BridgeContext& b) { run_raw_host(b, RawHostSystem{&usb, {}}); };
}

TEST(RawHost, ChoosesTheFirstSettingWithABulkOutEndpointInTheActiveConfiguration) {
  // The printer's only setting has bulk OUT 0x01 and no bulk IN. The composite's interface 0 has
  // no bulk OUT, so interface 1 is chosen with 0x02 and 0x82.
  const auto p = choose_raw_interface(printer().configurations, 1);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->number, 0);
  EXPECT_EQ(p->out_endpoint, 0x01);
  EXPECT_FALSE(p->in_endpoint.has_value());

  const auto c = choose_raw_interface(composite().configurations, 1);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->number, 1);
  EXPECT_EQ(c->out_endpoint, 0x02);
  EXPECT_EQ(c->in_endpoint, std::optional<uint8_t>(0x82));

  // The first bulk endpoint of each direction counts; interrupt endpoints never do.
  const std::vector<UsbConfiguration> two = {
      {1, {setting(0, 0xFF, {interrupt(0x01), bulk(0x83), bulk(0x03), bulk(0x84), bulk(0x04)})}},
      {2, {setting(0, 0xFF, {bulk(0x05)})}}};
  // The interrupt OUT 0x01 is skipped, so the first bulk OUT 0x03 and first bulk IN 0x83 win.
  // Asking for configuration 2 uses only that configuration's settings.
  const auto t = choose_raw_interface(two, 1);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->out_endpoint, 0x03);
  EXPECT_EQ(t->in_endpoint, std::optional<uint8_t>(0x83));
  EXPECT_EQ(choose_raw_interface(two, 2)->out_endpoint, 0x05);
  EXPECT_FALSE(choose_raw_interface(two, 3).has_value());  // the active configuration is not described
  // A setting with bulk IN but no bulk OUT is not chosen.
  EXPECT_FALSE(choose_raw_interface({{1, {setting(0, 0x03, {interrupt(0x81), bulk(0x82)})}}}, 1).has_value());
}

TEST(RawHost, StartUpFailuresAreErrorsWithoutStoppedReport) {
  struct Case {
    const char* name;
    std::function<void(FakeUsbAccess&)> devices;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"no device", [](FakeUsbAccess&) {}, "USB device 1-4 not found"},
      {"open refused",
       [](FakeUsbAccess& usb) {
         auto spec = printer();
         spec.open_error = UsbError{UsbErrorKind::Access, "Access denied (insufficient permissions)"};
         usb.add(spec);
       },
       "Cannot open USB device: Access denied (insufficient permissions)"},
      {"no bulk OUT", [](FakeUsbAccess& usb) { usb.add(device_at_1_4({setting(0, 0x03, {interrupt(0x81)})})); },
       "Device has no Bulk OUT endpoint for raw mode"},
      {"claimed by another program",
       [](FakeUsbAccess& usb) {
         auto spec = composite();
         spec.claim_failures = 2;  // the retry fails too
         usb.add(spec);
       },
       "Failed to claim USB interface 1: Resource busy"},
  };
  // Each case ends by itself with exactly one report, "error", with no "stopped" and no local
  // endpoint. Device problems are reported before any relay is dialled: the relay port is closed,
  // yet the details are about the device.
  for (const auto& c : cases) {
    FakeUsbAccess usb;
    c.devices(usb);
    StatusLog log;
    RunningBridge bridge(host_request("p", "raw", closed_port()), log, raw_host_on(usb));
    ASSERT_TRUE(eventually([&] { return bridge.finished(); })) << c.name;
    const auto all = log.all();
    ASSERT_EQ(all.size(), 1u) << c.name;
    EXPECT_EQ(all[0].state, "error") << c.name;
    EXPECT_EQ(all[0].detail, c.detail) << c.name;
    EXPECT_FALSE(all[0].local_endpoint.has_value()) << c.name;
  }
}

TEST(RawHost, APrinterWithOnlyBulkOutRunsOneWay) {
  FakeUsbAccess usb;
  auto spec = printer();
  // The first claim fails and the retry succeeds, so the bridge still becomes active.
  spec.claim_failures = 1;  // the second try succeeds
  auto device = usb.add(spec);
  HandingRelay relay("\x1b@");  // bytes that came with the OK reach the device first
  StatusLog log;
  RunningBridge bridge(host_request("p", "raw", relay.port()), log, raw_host_on(usb));
  net::TcpStream s = relay.next();
  ASSERT_TRUE(wait_count(log, "active", 1));
  const auto active = in_state(log, "active")[0];
  EXPECT_EQ(active.detail, "Raw Bulk bridge active (iface 0, EP OUT 0x01)");
  EXPECT_EQ(active.local_endpoint, "USB iface 0");
  EXPECT_EQ(device->claimed(), std::set<uint8_t>{0});

  ASSERT_TRUE(s.write_all("receipt line\n").ok());
  // The two bytes that arrived with the relay's OK precede the socket data. That gives 2 + 13 = 15
  // bytes, which the stopped report counts as bytes_rx.
  ASSERT_TRUE(eventually([&] { return text(device->out_data(0x01)) == "\x1b@receipt line\n"; }))
      << text(device->out_data(0x01));
  // With no bulk IN endpoint, nothing flows back to the relay.
  EXPECT_FALSE(s.wait_readable(500ms));  // nothing comes back

  ASSERT_TRUE(bridge.stop(2s));
  const auto last = log.all().back();
  EXPECT_EQ(last.state, "stopped");
  EXPECT_EQ(last.detail, "Raw USB bridge stopped");
  EXPECT_FALSE(last.local_endpoint.has_value());
  EXPECT_EQ(last.bytes_rx, 15u);
  EXPECT_EQ(last.bytes_tx, 0u);
  // Stopping releases the claimed interface and closes the only handle.
  EXPECT_TRUE(device->claimed().empty());
  EXPECT_EQ(device->open_handles(), 0);
}

TEST(RawHost, ACompositeDeviceUsesItsSecondInterfaceBothWays) {
  FakeUsbAccess usb;
  auto device = usb.add(composite());
  HandingRelay relay;
  StatusLog log;
  RunningBridge bridge(host_request("p", "raw", relay.port()), log, raw_host_on(usb));
  net::TcpStream s = relay.next();
  ASSERT_TRUE(wait_count(log, "active", 1));
  const auto active = in_state(log, "active")[0];
  EXPECT_EQ(active.detail, "Raw Bulk bridge active (iface 1, EP OUT 0x02)");
  EXPECT_EQ(active.local_endpoint, "USB iface 1");
  EXPECT_EQ(device->claimed(), std::set<uint8_t>{1});

  ASSERT_TRUE(s.write_all("ping").ok());
  ASSERT_TRUE(eventually([&] { return text(device->out_data(0x02)) == "ping"; }));
  // Data queued on bulk IN 0x82 reaches the relay peer, and those 4 bytes are counted as bytes_tx.
  device->queue_in(0x82, {'p', 'o', 'n', 'g'});
  EXPECT_EQ(read_exactly(s, 4), "pong");
  ASSERT_TRUE(bridge.stop(2s));
  EXPECT_EQ(log.all().back().bytes_tx, 4u);
}

TEST(RawHost, ARelayPeerThatGoesWhileTheDeviceIsSilentMeansANewRelayConnection) {
  FakeUsbAccess usb;
  auto device = usb.add(composite());
  HandingRelay relay;
  StatusLog log;
  test::FakeClock clock;
  RunningBridge bridge(host_request("p", "raw", relay.port()), log, raw_host_on(usb), &clock);
  net::TcpStream first = relay.next();
  ASSERT_TRUE(wait_count(log, "active", 1));
  // Closing the relay peer while the device is silent must still be noticed, since no device data
  // will reveal the dead socket.
  first.close();  // the device sends nothing meanwhile

  net::TcpStream second = relay.next();
  ASSERT_TRUE(wait_count(log, "active", 2));
  // The device stays open and claimed across relay connections; only the relay side is redialled.
  EXPECT_EQ(device->open_handles(), 1);  // opened once, kept across relay connections
  device->queue_in(0x82, {'o', 'k'});
  EXPECT_EQ(read_exactly(second, 2), "ok");
}

TEST(RawHost, ARelayThatClosesAtOnceAfterItsOkIsDialledAgainOnlyAfterAPause) {
  FakeUsbAccess usb;
  usb.add(composite());
  HandingRelay relay;
  StatusLog log;
  test::FakeClock clock;
  RunningBridge bridge(host_request("p", "raw", relay.port()), log, raw_host_on(usb), &clock);
  // Each of three connections is closed as soon as it is handed over, and each is reported
  // "active" without any "waiting" report.
  for (int i = 0; i < 3; ++i) relay.next().close();
  ASSERT_TRUE(wait_count(log, "active", 3));
  // Time stands still on the fake clock while a connection lasts, so each one ended "at once":
  // each is followed by the whole pause, in short steps that watch the stop flag.
  std::chrono::milliseconds paused{0};
  // Every recorded sleep is at most 100 ms, and together they reach at least 4 s.
  for (auto d : clock.sleeps()) {
    EXPECT_LE(d, 100ms);
    paused += d;
  }
  EXPECT_GE(paused, 4s);
  EXPECT_TRUE(in_state(log, "waiting").empty());

  // A connection that lasted longer than the pause is replaced at once.
  net::TcpStream lasting = relay.next();
  ASSERT_TRUE(wait_count(log, "active", 4));
  // The 3 s advance makes this connection outlast the pause, so its close leads straight to a new
  // dial. An unchanged sleep count shows that no pause was taken.
  clock.advance(3s);
  const auto sleeps_before = clock.sleeps().size();
  lasting.close();
  net::TcpStream next = relay.next();
  ASSERT_TRUE(next.is_open());
  EXPECT_EQ(clock.sleeps().size(), sleeps_before);
}

TEST(RawHost, AnOutTransferThatTimesOutIsRetriedWithTheRestOfItsChunk) {
  FakeUsbAccess usb;
  auto device = usb.add(printer());
  HandingRelay relay;
  StatusLog log;
  // A printer out of paper takes 100 bytes per transfer and then lets it time out (20 ms here
  // for the 5 s of the real bridge): the rest of each chunk is sent again, never the whole.
  device->set_fault(0x01, FakeFault::Hang, 100);
  RawHostSystem system{&usb, {}};
  // The OUT timeout is cut to 20 ms. The worker captures system by reference, and system outlives
  // the bridge.
  system.out_timeout = 20ms;
  RunningBridge bridge(host_request("p", "raw", relay.port()), log,
                       [&](const BridgeContext& b) { run_raw_host(b, system); });
  net::TcpStream s = relay.next();
  ASSERT_TRUE(wait_count(log, "active", 1));
  std::string job;
  for (int i = 0; i < 100; ++i) job += fmt::format("line {:04}\n", i);  // 1000 bytes
  ASSERT_TRUE(s.write_all(job).ok());
  ASSERT_TRUE(eventually([&] { return device->out_data(0x01).size() >= job.size(); }));
  // An exact match shows that no bytes were duplicated: resending a whole chunk after each
  // 100-byte partial would repeat data.
  EXPECT_EQ(text(device->out_data(0x01)), job);

  // Paper again: the bridge goes on on the same relay connection.
  device->set_fault(0x01, FakeFault::None);
  ASSERT_TRUE(s.write_all(std::string_view("after")).ok());
  ASSERT_TRUE(eventually([&] { return text(device->out_data(0x01)) == job + "after"; }));
  // Recovery happens on the same connection, so there is still only one "active" report.
  EXPECT_EQ(in_state(log, "active").size(), 1u);

  // Another error still drops the relay connection.
  device->set_fault(0x01, FakeFault::Stall);
  ASSERT_TRUE(s.write_all(std::string_view("x")).ok());
  // After the stall the bridge closes the relay connection, so the read gets no byte.
  EXPECT_EQ(read_exactly(s, 1), "");
}

TEST(RawHost, StopsWithinAboutHalfASecondWhileIdle) {
  FakeUsbAccess usb;
  usb.add(composite());
  HandingRelay relay;
  StatusLog log;
  RunningBridge bridge(host_request("p", "raw", relay.port()), log, raw_host_on(usb));
  net::TcpStream s = relay.next();
  ASSERT_TRUE(wait_count(log, "active", 1));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge.stop(2s));
  // An idle bridge must notice the stop request within one real second.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// mero-relay in-process between the raw-client and raw-host bridges.
class RelayRig {
 public:
  // Starts a RelayServer on an ephemeral local port and runs its io_context on one thread. Members
  // are destroyed in reverse order, so server_ goes before io_, and the thread is already joined
  // by then.
  RelayRig() {
    auto server = relay::RelayServer::create(io_, "127.0.0.1", 0);
    EXPECT_TRUE(server.ok());
    server_ = std::move(server).value();
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RelayRig() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }

 private:
  boost::asio::io_context io_{1};
  std::unique_ptr<relay::RelayServer> server_;
  std::thread thread_;
};

TEST(RawHost, BytesFromALocalProgramOnTheRawClientEndpointReachTheDeviceAndItsAnswerComesBack) {
  RelayRig relay;
  FakeUsbAccess usb;
  auto device = usb.add(composite());
  StatusLog host_log;
  StatusLog client_log;
  RunningBridge host(host_request("printer", "raw", relay.port()), host_log, raw_host_on(usb));
  UsbBindParams client_request = host_request("printer", "raw", relay.port());
  client_request.role = "client";
  // The client role with local_port 0 listens on a system-chosen port. Its "active" report's
  // local_endpoint ends in ":port", which is parsed below.
  client_request.local_port = 0;
  RunningBridge client(client_request, client_log, [](const BridgeContext& b) { run_raw_client(b); });
  const auto listening = client_log.wait_state("active");
  ASSERT_TRUE(listening.has_value());
  const auto endpoint = *listening->local_endpoint;
  const auto port = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));

  auto app = net::TcpStream::connect(net::SocketAddr::ipv4({127, 0, 0, 1}, port));
  ASSERT_TRUE(app.ok());
  std::string job;
  for (int i = 0; job.size() < 300000; ++i) {
    job += "line " + std::to_string(i);
    // The explicit length keeps the NUL byte, so the job carries ESC, NUL and 0xFF through the
    // whole path. Lines are added until the job passes 300000 bytes.
    job += std::string("\x1b\x00\xff|", 4);
  }
  ASSERT_TRUE(app->write_all(job).ok());
  // The 20 s limit allows for the path through client bridge, relay and host bridge; the full job
  // must arrive byte-exact.
  ASSERT_TRUE(eventually([&] { return device->out_data(0x02).size() >= job.size(); }, 20s));
  EXPECT_EQ(text(device->out_data(0x02)), job);

  // Bytes the device sends on bulk IN 0x82 travel back through the relay to the local program.
  device->queue_in(0x82, {0x12, 's', 't', 'a', 't', 'u', 's'});
  EXPECT_EQ(read_exactly(*app, 7), "\x12status");
}

}  // namespace
}  // namespace mero::usb
