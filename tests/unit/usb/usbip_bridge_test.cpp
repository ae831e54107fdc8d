// The usbip-host and usbip-proxy-client bridges end to end on loopback: a test USB/IP client,
// mero-relay (in-process), the bridges and the fake USB device.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <thread>

#include "support/fake_clock.h"
#include "manager/attach_tool.h"
#include "manager/bridge_manager.h"
#include "platform/fake_usb_access.h"
#include "relay_server.h"
#include "relay_test_support.h"
#include "usbip/usbip_host.h"
#include "usbip/usbip_proxy.h"
#include "usbip_test_client.h"

namespace mero::usb {
namespace {

using namespace std::chrono_literals;
using namespace usbip;
using test_support::SubmitRequest;
using test_support::UsbipTestClient;
using test_support::setup_bytes;
using test_support::StatusLog;

class InProcessRelay {
 public:
  InProcessRelay() {
    auto server = relay::RelayServer::create(io_, "127.0.0.1", 0);
    EXPECT_TRUE(server.ok());
    server_ = std::move(server).value();
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~InProcessRelay() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }

 private:
  boost::asio::io_context io_{1};
  std::unique_ptr<relay::RelayServer> server_;
  std::thread thread_;
};

uint16_t closed_port() {
  auto listener = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  return listener->local_addr()->port();
}

// Waits until a status with this state and detail has come; returns it.
std::optional<BridgeStatus> wait_detail(const StatusLog& log, const std::string& state, const std::string& detail,
                                        int count = 1) {
  for (int i = 0; i < 500; ++i) {
    int seen = 0;
    for (const auto& s : log.all()) {
      if (s.state == state && s.detail == detail && ++seen == count) return s;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

UsbBindParams bind_request(const std::string& role, uint16_t relay_port) {
  UsbBindParams p;
  p.bridge_id = "scanner";
  p.role = role;
  p.device_id = "1-1";
  p.vid_pid = "1209:0001";
  p.mode = "usbip";
  p.relay_host = "127.0.0.1";
  p.relay_port = relay_port;
  p.token = "tok";
  return p;
}

UsbDeviceFacts scanner_facts() {
  UsbDeviceFacts f;
  f.vendor_id = 0x1209;
  f.product_id = 0x0001;
  f.bcd_device = 0x0200;
  f.bus_text = "1";
  f.address = 1;
  f.speed = UsbSpeed::Full;
  return f;
}

// A running usbip-host bridge for the fake device set, reached through the relay.
struct HostRig {
  explicit HostRig(bool with_device = true) : HostRig(with_device ? std::optional(fake_loopback_device(scanner_facts())) : std::nullopt) {}
  explicit HostRig(std::optional<FakeUsbDeviceSpec> spec) {
    if (spec) device = usb.add(*spec);
    bridge.params = bind_request("host", relay.port());
    bridge.sink = std::make_shared<const StatusSink>(log.sink());
    bridge.clock = &clock;
    options.usb = &usb;
    options.transfer_timeout = 100ms;
    options.receive_timeout = 50ms;
    worker = std::thread([this] { run_usbip_host(bridge, options); });
  }
  ~HostRig() {
    bridge.stop->store(true);
    worker.join();
  }

  UsbipTestClient client() {
    auto relay_side = relay_connect("127.0.0.1", relay.port(), "scanner", SIDE_CLIENT, "tok");
    EXPECT_TRUE(relay_side.ok());
    EXPECT_TRUE(relay_side->early_bytes.empty());
    return UsbipTestClient(std::move(relay_side->stream));
  }

  InProcessRelay relay;
  FakeUsbAccess usb;
  std::shared_ptr<FakeUsbDevice> device;
  test::FakeClock clock;
  StatusLog log;
  BridgeContext bridge;
  UsbipHostOptions options;
  std::thread worker;
};

SubmitRequest control_in(uint32_t seq, uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  return SubmitRequest{seq, USBIP_DIR_IN, 0, length, setup_bytes(type, request, value, index, length), {}};
}

SubmitRequest bulk(uint32_t seq, uint32_t direction, uint32_t ep, uint32_t length, std::vector<uint8_t> out = {}) {
  return SubmitRequest{seq, direction, ep, length, {}, std::move(out)};
}

TEST(UsbipHost, ListsImportsAndRunsEveryKindOfTransfer) {
  HostRig rig;
  auto client = rig.client();
  const auto list = client.devlist();
  ASSERT_EQ(list.size(), 8 + 4 + 312 + 4u);
  EXPECT_EQ(std::vector<uint8_t>(list.begin() + 12 + 300, list.begin() + 12 + 306),
            (std::vector<uint8_t>{0x12, 0x09, 0x00, 0x01, 0x02, 0x00}));  // the live IDs and release
  const auto imported = client.import("1-1");
  ASSERT_EQ(imported.size(), 320u);
  EXPECT_EQ(imported[7], 0);
  const auto active = wait_detail(rig.log, "active", "USB/IP exporting Remote USB Device (1209:0001)");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->local_endpoint, "busid 1-1");

  // Control IN and OUT, through interface 0 unless the request names an interface.
  auto descriptor = client.submit(control_in(1, 0x80, 6, 0x0100, 0, 64));
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->command, USBIP_RET_SUBMIT);
  EXPECT_EQ(descriptor->seqnum, 1u);
  EXPECT_EQ(descriptor->status, 0);
  ASSERT_EQ(descriptor->actual_length, 18u);
  EXPECT_EQ(descriptor->data[8], 0x09);
  EXPECT_EQ(descriptor->data[9], 0x12);
  auto store = client.submit(SubmitRequest{2, USBIP_DIR_OUT, 0, 3, setup_bytes(0x41, FAKE_VENDOR_STORE, 0, 0, 3), {7, 8, 9}});
  EXPECT_EQ(store->status, 0);
  EXPECT_EQ(store->actual_length, 3u);
  auto fetch = client.submit(control_in(3, 0xC1, FAKE_VENDOR_FETCH, 0, 0, 16));
  EXPECT_EQ(fetch->data, (std::vector<uint8_t>{7, 8, 9}));
  auto status = client.submit(control_in(4, 0x81, 0, 0, 1, 2));
  EXPECT_EQ(status->status, 0);
  const auto log = rig.device->control_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].interface_number, 0);
  EXPECT_EQ(log[3].interface_number, 1);

  // Bulk OUT loops back to bulk IN; interrupt IN.
  std::vector<uint8_t> payload(1000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  auto sent = client.submit(bulk(5, USBIP_DIR_OUT, 1, 1000, payload));
  EXPECT_EQ(sent->status, 0);
  EXPECT_EQ(sent->actual_length, 1000u);
  EXPECT_TRUE(sent->data.empty());
  auto back = client.submit(bulk(6, USBIP_DIR_IN, 1, 2048));
  EXPECT_EQ(back->status, 0);
  EXPECT_EQ(back->data, payload);
  rig.device->queue_in(FAKE_INTERRUPT_IN, {1, 2, 3});
  auto interrupt = client.submit(bulk(7, USBIP_DIR_IN, 2, 8));
  EXPECT_EQ(interrupt->data, (std::vector<uint8_t>{1, 2, 3}));

  // The status table.
  rig.device->set_fault(FAKE_BULK_IN, FakeFault::Stall);
  EXPECT_EQ(client.submit(bulk(8, USBIP_DIR_IN, 1, 64))->status, STATUS_STALL);
  rig.device->set_fault(FAKE_BULK_IN, FakeFault::None);
  auto silent = client.submit(bulk(9, USBIP_DIR_IN, 1, 64));  // nothing to read: the time-out
  EXPECT_EQ(silent->status, STATUS_CANCELLED);
  EXPECT_EQ(silent->actual_length, 0u);
  rig.device->set_fault(FAKE_BULK_OUT, FakeFault::Hang, 100);
  auto partial = client.submit(bulk(10, USBIP_DIR_OUT, 1, 300, std::vector<uint8_t>(300, 1)));
  EXPECT_EQ(partial->status, STATUS_CANCELLED);
  EXPECT_EQ(partial->actual_length, 100u);  // what moved before the time-out
  rig.device->set_fault(FAKE_BULK_OUT, FakeFault::None);
  EXPECT_EQ(client.submit(bulk(11, USBIP_DIR_OUT, 5, 4, {1, 2, 3, 4}))->status, STATUS_INVALID);
  auto unlinked = client.unlink(12, 9);
  EXPECT_EQ(unlinked->command, USBIP_RET_UNLINK);
  EXPECT_EQ(unlinked->seqnum, 12u);
  EXPECT_EQ(unlinked->status, STATUS_CANCELLED);

  // SET_CONFIGURATION is refused and gives every interface back; later URBs claim again.
  EXPECT_EQ(rig.device->claimed(), (std::set<uint8_t>{0, 1}));
  auto set_config = client.submit(SubmitRequest{13, USBIP_DIR_OUT, 0, 0, setup_bytes(0x00, 9, 1, 0, 0), {}});
  EXPECT_EQ(set_config->status, STATUS_STALL);
  EXPECT_TRUE(rig.device->claimed().empty());
  EXPECT_EQ(client.submit(bulk(14, USBIP_DIR_OUT, 1, 2, {5, 6}))->status, 0);
  EXPECT_EQ(rig.device->claimed(), (std::set<uint8_t>{0}));

  rig.device->disconnect();
  EXPECT_EQ(client.submit(bulk(15, USBIP_DIR_IN, 1, 64))->status, STATUS_NO_DEVICE);
  EXPECT_EQ(client.submit(control_in(16, 0x80, 6, 0x0100, 0, 18))->status, STATUS_NO_DEVICE);

  client.stream().shutdown(net::TcpStream::Shutdown::Both);
  ASSERT_TRUE(wait_detail(rig.log, "waiting", "USB/IP peer detached — waiting for next attach"));
  ASSERT_TRUE(wait_detail(rig.log, "waiting", "USB/IP host ready on relay (1-1)", 2));
  EXPECT_EQ(rig.device->open_handles(), 0);  // the session let the device go
  EXPECT_GT(rig.bridge.counters->tx.load(), 320u + 18u);
  EXPECT_GT(rig.bridge.counters->rx.load(), 40u + 1000u);
}

TEST(UsbipHost, AFailedImportKeepsTheConnectionForALaterOne) {
  HostRig rig(/*with_device=*/false);
  auto client = rig.client();
  EXPECT_EQ(client.import("1-1"), (std::vector<uint8_t>{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 1}));
  EXPECT_TRUE(wait_detail(rig.log, "error", "USB device 1-1 not found"));

  auto spec = fake_loopback_device(scanner_facts());
  spec.open_error = UsbError{UsbErrorKind::Access, "Access denied (insufficient permissions)"};
  auto locked = rig.usb.add(spec);
  EXPECT_EQ(client.import("1-1").size(), 8u);
  EXPECT_TRUE(wait_detail(rig.log, "error", "Failed to open USB device 1-1: Access denied (insufficient permissions)"));

  rig.usb.remove(locked);
  rig.device = rig.usb.add(fake_loopback_device(scanner_facts()));
  EXPECT_EQ(client.import("1-1").size(), 320u);
  EXPECT_TRUE(wait_detail(rig.log, "active", "USB/IP exporting Remote USB Device (1209:0001)"));
  EXPECT_EQ(client.submit(control_in(1, 0x80, 6, 0x0100, 0, 18))->actual_length, 18u);
  // Each refusal paused before serving on.
  const auto sleeps = rig.clock.sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 100ms), 2 * 20);
}

TEST(UsbipHost, ABusyInterfaceIsTriedTwiceAndAnUnknownConfigurationIsAnIoError) {
  auto spec = fake_loopback_device(scanner_facts());
  spec.claim_failures = 3;
  HostRig rig(spec);
  auto client = rig.client();
  ASSERT_EQ(client.import("1-1").size(), 320u);
  EXPECT_EQ(client.submit(bulk(1, USBIP_DIR_OUT, 1, 2, {1, 2}))->status, STATUS_BUSY);  // two failed claims
  EXPECT_EQ(client.submit(bulk(2, USBIP_DIR_OUT, 1, 2, {1, 2}))->status, 0);            // third fails, retry works
  EXPECT_EQ(rig.device->claimed(), (std::set<uint8_t>{0}));

  auto unconfigured = fake_loopback_device(scanner_facts());
  unconfigured.active_configuration = 0;
  HostRig lost(unconfigured);
  auto other = lost.client();
  ASSERT_EQ(other.import("1-1").size(), 320u);
  EXPECT_EQ(other.submit(bulk(1, USBIP_DIR_IN, 1, 64))->status, STATUS_IO);
  // Control requests still go out, through interface 0.
  EXPECT_EQ(other.submit(control_in(2, 0x80, 6, 0x0100, 0, 18))->actual_length, 18u);
}

// The device is pulled out while a URB waits on it (a control transfer has no time-out, so only
// the unplugging ends it): that URB and the next end with "no device", the stream stays in step,
// and when the peer detaches the session gives the device back and the host waits for the next.
TEST(UsbipHost, ADeviceUnpluggedDuringAUrb) {
  HostRig rig;
  auto client = rig.client();
  ASSERT_EQ(client.import("1-1").size(), 320u);
  rig.device->set_fault(0, FakeFault::Hang);
  std::optional<test_support::UrbReply> waiting;
  std::thread submitter([&] { waiting = client.submit(control_in(1, 0x80, 6, 0x0100, 0, 18)); });
  for (int i = 0; i < 500 && rig.device->control_log().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(rig.device->control_log().empty());  // the URB is on the device
  rig.device->disconnect();
  submitter.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->seqnum, 1u);
  EXPECT_EQ(waiting->status, STATUS_NO_DEVICE);
  EXPECT_EQ(waiting->actual_length, 0u);
  auto after = client.submit(bulk(2, USBIP_DIR_OUT, 1, 4, {1, 2, 3, 4}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->seqnum, 2u);
  EXPECT_EQ(after->status, STATUS_NO_DEVICE);

  client.stream().shutdown(net::TcpStream::Shutdown::Both);
  ASSERT_TRUE(wait_detail(rig.log, "waiting", "USB/IP peer detached — waiting for next attach"));
  ASSERT_TRUE(wait_detail(rig.log, "waiting", "USB/IP host ready on relay (1-1)", 2));
  EXPECT_EQ(rig.device->open_handles(), 0);
}

TEST(UsbipHost, AClientThatOnlyListsLeavesTheHostReadyForTheNext) {
  HostRig rig;
  {
    auto lister = rig.client();
    EXPECT_EQ(lister.devlist().size(), 328u);
  }
  ASSERT_TRUE(wait_detail(rig.log, "waiting", "USB/IP host ready on relay (1-1)", 2));
  auto next = rig.client();
  EXPECT_EQ(next.import("1-1").size(), 320u);
}

TEST(UsbipHost, HostilePeersDoNotUnsettleTheStream) {
  HostRig rig;
  auto client = rig.client();
  // Requests of another version and unknown requests are passed over.
  client.send({0x01, 0x00, 0x80, 0x05, 0, 0, 0, 0});
  client.send({0x01, 0x11, 0x12, 0x34, 0xff, 0xff, 0xff, 0xff});
  EXPECT_EQ(client.devlist().size(), 328u);
  ASSERT_EQ(client.import("1-1").size(), 320u);

  // A header split across receive time-outs is read whole.
  const auto split = test_support::submit_header(control_in(1, 0x80, 6, 0x0100, 0, 18));
  client.send(std::vector<uint8_t>(split.begin(), split.begin() + 20));
  std::this_thread::sleep_for(200ms);
  client.send(std::vector<uint8_t>(split.begin() + 20, split.end()));
  auto whole = client.read_reply(true);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->seqnum, 1u);
  EXPECT_EQ(whole->actual_length, 18u);

  // An unknown command is passed over.
  std::vector<uint8_t> unknown(48, 0);
  unknown[3] = 7;
  client.send(unknown);

  // Lengths beyond the limits: refused; OUT data taken off the stream so the next URB is read right.
  EXPECT_EQ(client.submit(bulk(2, USBIP_DIR_IN, 1, 0xFFFFFFFF))->status, STATUS_INVALID);
  const std::vector<uint8_t> five_mib((5u << 20), 0xAB);
  EXPECT_EQ(client.submit(bulk(3, USBIP_DIR_OUT, 1, five_mib.size(), five_mib))->status, STATUS_INVALID);
  EXPECT_TRUE(rig.device->out_data(FAKE_BULK_OUT).empty());
  const std::vector<uint8_t> big_control(70000, 1);
  auto refused = client.submit(SubmitRequest{4, USBIP_DIR_OUT, 0, 70000, setup_bytes(0x41, FAKE_VENDOR_STORE, 0, 0, 0), big_control});
  EXPECT_EQ(refused->status, STATUS_INVALID);

  // Isochronous packet descriptors behind the data are read off too; a garbage count is not.
  auto with_packets = bulk(5, USBIP_DIR_OUT, 1, 4, {1, 2, 3, 4});
  with_packets.number_of_packets = 2;
  with_packets.out.resize(4 + 2 * 16, 0);
  EXPECT_EQ(client.submit(with_packets)->status, 0);
  auto garbage_count = bulk(6, USBIP_DIR_OUT, 1, 2, {5, 6});
  garbage_count.number_of_packets = 0xFFFFFFFF;
  EXPECT_EQ(client.submit(garbage_count)->status, 0);
  EXPECT_EQ(rig.device->out_data(FAKE_BULK_OUT), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(client.submit(control_in(7, 0x80, 6, 0x0100, 0, 18))->actual_length, 18u);

  // A peer that announces 4 GiB of OUT data and leaves: the session ends, nothing was held.
  client.send(test_support::submit_header(bulk(8, USBIP_DIR_OUT, 1, 0xFFFFFFFF)));
  client.send(std::vector<uint8_t>(1000, 0));
  client.stream().shutdown(net::TcpStream::Shutdown::Both);
  EXPECT_TRUE(wait_detail(rig.log, "waiting", "USB/IP peer detached — waiting for next attach"));
}

// A usbip-proxy-client bridge on its own thread.
struct ProxyRig {
  ProxyRig(uint16_t relay_port, UsbipProxyOptions opts = no_tool(), std::optional<uint16_t> local_port = 0) {
    bridge.params = bind_request("client", relay_port);
    bridge.params.local_port = local_port;
    bridge.sink = std::make_shared<const StatusSink>(log.sink());
    bridge.clock = &clock;
    options = std::move(opts);
    worker = std::thread([this] { run_usbip_proxy(bridge, options); });
    first = log.wait_state("active");
    if (first && first->local_endpoint) {
      const auto& e = *first->local_endpoint;  // "127.0.0.1:{port} (busid ...)"
      port = static_cast<uint16_t>(std::stoi(e.substr(10, e.find(' ') - 10)));
    }
  }
  ~ProxyRig() {
    bridge.stop->store(true);
    worker.join();
  }
  static UsbipProxyOptions no_tool() {
    UsbipProxyOptions o;
    o.attach_tool = AttachToolLocator{};
    return o;
  }
  UsbipTestClient client() {
    auto s = net::TcpStream::connect(net::SocketAddr::ipv4({127, 0, 0, 1}, port));
    EXPECT_TRUE(s.ok());
    return UsbipTestClient(std::move(s).value());
  }

  test::FakeClock clock;
  StatusLog log;
  BridgeContext bridge;
  UsbipProxyOptions options;
  std::thread worker;
  std::optional<BridgeStatus> first;
  uint16_t port = 0;
};

TEST(UsbipProxy, ListsThePlaceholderWithoutTheRelayAndFallsBackFromATakenPort) {
  auto taken = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  const uint16_t taken_port = taken->local_addr()->port();
  ProxyRig proxy(closed_port(), ProxyRig::no_tool(), taken_port);
  ASSERT_TRUE(proxy.first);
  EXPECT_NE(proxy.port, taken_port);
  EXPECT_EQ(proxy.first->detail, fmt::format("USB/IP proxy listening on 127.0.0.1:{} — busid 1-1", proxy.port));
  EXPECT_EQ(proxy.first->local_endpoint, fmt::format("127.0.0.1:{} (busid 1-1)", proxy.port));

  auto lister = proxy.client();
  const auto list = lister.devlist();
  ASSERT_EQ(list.size(), 328u);
  EXPECT_EQ(devlist_reply(exported_description(proxy.bridge.params)), list);
  EXPECT_TRUE(lister.ended());  // one answer per connection

  for (const std::vector<uint8_t>& request : {std::vector<uint8_t>{0x01, 0x11, 0x80, 0x01, 0, 0, 0, 0},
                                              std::vector<uint8_t>{0x01, 0x06, 0x80, 0x05, 0, 0, 0, 0}}) {
    auto odd = proxy.client();
    odd.send(request);
    EXPECT_TRUE(odd.ended());
  }
  // An import with no relay to reach: its connection is closed and the bridge says why.
  auto importer = proxy.client();
  EXPECT_TRUE(importer.import("1-1").empty());
  const auto error = proxy.log.wait_state("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->detail.rfind("Relay connect failed: ", 0), 0u) << error->detail;
  EXPECT_EQ(error->local_endpoint, proxy.first->local_endpoint);
  EXPECT_EQ(proxy.bridge.counters->tx.load(), 0u);

  proxy.bridge.stop->store(true);
  proxy.worker.join();
  proxy.worker = std::thread([] {});
  EXPECT_EQ(proxy.log.all().back().state, "stopped");
  EXPECT_EQ(proxy.log.all().back().detail, "USB/IP client stopped");
}

TEST(UsbipProxy, AnImportGoesThroughTheRelayToTheHost) {
  HostRig host;
  ProxyRig proxy(host.relay.port());
  auto client = proxy.client();
  ASSERT_EQ(client.import("1-1").size(), 320u);
  EXPECT_TRUE(wait_detail(proxy.log, "active", "USB/IP session active — streaming URBs"));
  EXPECT_TRUE(wait_detail(host.log, "active", "USB/IP exporting Remote USB Device (1209:0001)"));
  std::vector<uint8_t> payload(4096, 0x5A);
  EXPECT_EQ(client.submit(bulk(1, USBIP_DIR_OUT, 1, 4096, payload))->actual_length, 4096u);
  EXPECT_EQ(client.submit(bulk(2, USBIP_DIR_IN, 1, 8192))->data, payload);
  EXPECT_EQ(client.submit(control_in(3, 0x80, 6, 0x0100, 0, 18))->actual_length, 18u);
  // The proxy counts what it forwarded: the import request, then the URBs both ways (a copier
  // counts right after its write, so the last count may come a moment after the reply).
  const uint64_t tx = 40 + 48 * 3 + 4096, rx = 320 + 48 * 3 + 4096 + 18;
  for (int i = 0; i < 200 && (proxy.bridge.counters->tx.load() < tx || proxy.bridge.counters->rx.load() < rx); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(proxy.bridge.counters->tx.load(), tx);
  EXPECT_EQ(proxy.bridge.counters->rx.load(), rx);
}

TEST(UsbipProxy, TheAttachToolRunsOnceWithThePortActuallyBound) {
  auto options = ProxyRig::no_tool();
  options.attach_tool.known_paths = {"/opt/usbip-win2/usbip"};
  options.attach_tool.exists = [](const std::string&) { return true; };
  auto calls = std::make_shared<std::vector<std::vector<std::string>>>();
  options.run_tool = [calls](const std::string& program, const std::vector<std::string>& args) {
    auto call = args;
    call.insert(call.begin(), program);
    calls->push_back(call);
    platform::ToolOutcome ok;
    ok.started = true;
    ok.exit_code = 0;
    return ok;
  };
  ProxyRig proxy(closed_port(), options);
  ASSERT_TRUE(proxy.first);
  EXPECT_EQ(proxy.first->detail, fmt::format("Ready — usbip attach on 127.0.0.1:{} (/opt/usbip-win2/usbip)", proxy.port));
  ASSERT_TRUE(wait_detail(proxy.log, "active", "Attached to Windows VHCI (1-1)"));
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ(calls->at(0), (std::vector<std::string>{"/opt/usbip-win2/usbip", "attach", "-r", "127.0.0.1", "-p",
                                                    std::to_string(proxy.port), "-b", "1-1"}));
  EXPECT_EQ(proxy.clock.sleeps().front(), 600ms);
}

TEST(UsbipProxy, AttachResultTexts) {
  struct Case {
    platform::ToolOutcome outcome;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{false, "No such file or directory (os error 2)", -1, "", "", ""},
       "usbip.exe launch failed: No such file or directory (os error 2)"},
      {{true, "", 1, "exit status: 1", "", "  usbip: error: open vhci_driver\n"},
       "usbip attach note: usbip: error: open vhci_driver"},
      {{true, "", 2, "exit status: 2", "some output", " \r\n"}, "usbip attach exited exit status: 2 — manual attach at 127.0.0.1:3240"},
      {{true, "", -1, "signal: 9", "", "\xff"}, "usbip attach note: \xEF\xBF\xBD"},
      {{true, "", 0, "exit status: 0", "", "warning"}, "Attached to Windows VHCI (1-3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(attach_result_text(c.outcome, 3240, "1-3"), c.text);
}

TEST(UsbipCapabilities, WindowsVhciNeedsTheToolAndItsDriver) {
  for (const bool driver : {false, true}) {
    BridgeManagerConfig config;
    config.attach_tool.known_paths = {"/opt/usbip-win2/usbip"};
    config.attach_tool.exists = [](const std::string&) { return true; };
    config.attach_tool.driver_present = [driver] { return driver; };
    BridgeManager manager(config);
    const auto caps = manager.usb_capabilities();
    EXPECT_EQ(std::count(caps.begin(), caps.end(), "windows-vhci"), driver ? 1 : 0);
  }
}

// The Linux usbip tool against the proxy: it lists the device, and its import goes through the
// relay to the host (the attach itself needs the vhci-hcd kernel driver).
TEST(UsbipLinuxTool, ListsAndImportsThroughTheProxy) {
  const std::string tool = "/usr/sbin/usbip";
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "usbip tool not installed";
  HostRig host;
  auto options = ProxyRig::no_tool();
  ProxyRig proxy(host.relay.port(), options);
  const auto list = platform::run_tool_captured(tool, {"--tcp-port", std::to_string(proxy.port), "list", "-r", "127.0.0.1"});
  EXPECT_EQ(list.exit_code, 0) << list.error_output;
  EXPECT_NE(list.output.find("1-1"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("1209:0001"), std::string::npos) << list.output;

  auto linux_tool = system_attach_tool_locator();
  const auto args = attach_tool_arguments(linux_tool, proxy.port, "1-1");
  EXPECT_EQ(args, (std::vector<std::string>{"--tcp-port", std::to_string(proxy.port), "attach", "-r", "127.0.0.1", "-b", "1-1"}));
  if (linux_tool.driver_present()) return;  // a real attach would take the device into this machine
  const auto attach = platform::run_tool_captured(tool, args);
  // Without vhci-hcd the tool stops after the import; the request and reply went through.
  EXPECT_NE(attach.exit_code, 0);
  EXPECT_TRUE(wait_detail(host.log, "active", "USB/IP exporting Remote USB Device (1209:0001)")) << attach.error_output;
  EXPECT_TRUE(wait_detail(proxy.log, "active", "USB/IP session active — streaming URBs"));
}

}  // namespace
}  // namespace mero::usb
