// The usbip-host and usbip-proxy-client bridges end to end on loopback: a test USB/IP client,
// mero-relay (in-process), the bridges and the fake USB device.
#include <gtest/gtest.h>

#include <fmt/format.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/fake_clock.h"
#include "mero_usb/manager/attach_tool.h"
#include "mero_usb/manager/bridge_manager.h"
#include "mero_usb/fakes/fake_usb_access.h"
#include "relay_server.h"
#include "relay_test_support.h"
#include "mero_usb/usbip/usbip_host.h"
#include "mero_usb/usbip/usbip_host_connection.h"
#include "mero_usb/usbip/usbip_proxy.h"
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

// A running usbip-host bridge for the fake device set, reached through the relay. The device's
// scripts and the host's idle looks run on the rig's fake clock.
struct HostRig {
  explicit HostRig(bool with_device = true) : HostRig(with_device ? std::optional(fake_loopback_device(scanner_facts())) : std::nullopt) {}
  explicit HostRig(std::optional<FakeUsbDeviceSpec> spec, UsbipSessionLimits limits = {}) {
    if (spec) {
      spec->clock = &clock;
      device = usb.add(*spec);
    }
    bridge.params = bind_request("host", relay.port());
    bridge.sink = std::make_shared<const StatusSink>(log.sink());
    bridge.clock = &clock;
    options.usb = &usb;
    options.receive_timeout = 50ms;
    options.limits.session = limits;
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

  // Waits (for real) until the device holds this many transfers.
  bool pending(int n) {
    for (int i = 0; i < 500; ++i) {
      if (device->pending_transfers() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // First, so that it outlives the device's completion thread, which reads it to the end.
  test::FakeClock clock;
  InProcessRelay relay;
  FakeUsbAccess usb;
  std::shared_ptr<FakeUsbDevice> device;
  StatusLog log;
  BridgeContext bridge;
  UsbipHostOptions options;
  std::thread worker;
};

SubmitRequest control_in(uint32_t seq, uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  return SubmitRequest{seq, USBIP_DIR_IN, 0, length, setup_bytes(type, request, value, index, length), {}};
}

SubmitRequest control_out(uint32_t seq, uint8_t type, uint8_t request, uint16_t value, uint16_t index) {
  return SubmitRequest{seq, USBIP_DIR_OUT, 0, 0, setup_bytes(type, request, value, index, 0), {}};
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
  EXPECT_EQ(client.submit(bulk(11, USBIP_DIR_OUT, 5, 4, {1, 2, 3, 4}))->status, STATUS_INVALID);
  // A bulk OUT the device takes only in part waits; the peer's unlink ends it. The part the
  // device took is answered (a serial adapter's bytes went out), then the unlink as too late.
  rig.device->set_fault(FAKE_BULK_OUT, FakeFault::Hang, 100);
  client.send_submit(bulk(10, USBIP_DIR_OUT, 1, 300, std::vector<uint8_t>(300, 1)));
  ASSERT_TRUE(rig.pending(1));
  client.send_unlink(12, 10);
  auto part = client.next_reply();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->command, USBIP_RET_SUBMIT);
  EXPECT_EQ(part->seqnum, 10u);
  EXPECT_EQ(part->status, STATUS_CANCELLED);
  EXPECT_EQ(part->actual_length, 100u);
  auto unlinked = client.next_reply();
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(unlinked->command, USBIP_RET_UNLINK);
  EXPECT_EQ(unlinked->seqnum, 12u);
  EXPECT_EQ(unlinked->status, 0);
  rig.device->set_fault(FAKE_BULK_OUT, FakeFault::None);
  // An unlink of a URB answered long ago has nothing to cancel.
  auto late = client.unlink(13, 5);
  EXPECT_EQ(late->command, USBIP_RET_UNLINK);
  EXPECT_EQ(late->seqnum, 13u);
  EXPECT_EQ(late->status, 0);

  // SET_CONFIGURATION of the configuration already active completes and keeps the claims.
  EXPECT_EQ(rig.device->claimed(), (std::set<uint8_t>{0, 1}));
  EXPECT_EQ(client.submit(control_out(14, 0x00, 9, 1, 0))->status, 0);
  EXPECT_EQ(rig.device->claimed(), (std::set<uint8_t>{0, 1}));
  EXPECT_EQ(client.submit(bulk(15, USBIP_DIR_OUT, 1, 2, {5, 6}))->status, 0);

  client.stream().shutdown(net::TcpStream::Shutdown::Both);
  ASSERT_TRUE(wait_detail(rig.log, "waiting", "USB/IP peer detached — waiting for next attach"));
  ASSERT_TRUE(wait_detail(rig.log, "waiting", "USB/IP host ready on relay (1-1)", 2));
  EXPECT_EQ(rig.device->open_handles(), 0);  // the session let the device go
  EXPECT_GT(rig.bridge.counters->tx.load(), 320u + 18u);
  EXPECT_GT(rig.bridge.counters->rx.load(), 40u + 1000u);
}

// The client behaves as the kernel's: it enumerates (SET_CONFIGURATION included), keeps an
// interrupt IN waiting on an idle HID endpoint, asks control requests meanwhile, keeps many bulk
// URBs in flight and unlinks a waiting URB. The interrupt IN is answered after 30 seconds of
// silence (on the fake clock): nothing cancelled it in between.
TEST(UsbipHost, AKernelLikeClientUsesTheDeviceWithURBsSideBySide) {
  auto spec = fake_loopback_device(scanner_facts());
  spec.facts.product = "Scanner";
  spec.in_scripts[FAKE_INTERRUPT_IN] = FakeInScript{{{{0xA1, 0x05}, 30s}}, false};
  HostRig rig(spec);
  auto client = rig.client();
  ASSERT_EQ(client.import("1-1").size(), 320u);

  const auto e = client.enumerate(1);
  EXPECT_EQ(e.failure, "");
  EXPECT_EQ(e.set_configuration_status, 0);
  EXPECT_EQ(e.product, "Scanner");
  ASSERT_EQ(e.configuration_descriptor.size(), 9u + 3 * 9 + 4 * 7);
  EXPECT_EQ(e.configuration_descriptor[4], 2);  // two interfaces

  client.send_submit(bulk(100, USBIP_DIR_IN, 2, 8));  // the HID poll
  client.send_submit(bulk(101, USBIP_DIR_IN, 1, 512));  // a bulk IN with nothing to read yet
  ASSERT_TRUE(rig.pending(2));
  auto status = client.submit(control_in(102, 0x80, 0, 0, 0, 2));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->seqnum, 102u);
  EXPECT_EQ(status->status, 0);

  client.send_unlink(103, 101);
  auto unlinked = client.next_reply();
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(unlinked->command, USBIP_RET_UNLINK);
  EXPECT_EQ(unlinked->seqnum, 103u);
  EXPECT_EQ(unlinked->status, STATUS_CANCELLED);

  // 16 bulk OUT URBs in flight, then 16 bulk IN URBs for what came back.
  for (uint32_t i = 0; i < 16; ++i) client.send_submit(bulk(200 + i, USBIP_DIR_OUT, 1, 64, std::vector<uint8_t>(64, static_cast<uint8_t>(i))));
  for (uint32_t i = 0; i < 16; ++i) client.send_submit(bulk(300 + i, USBIP_DIR_IN, 1, 64));
  std::map<uint32_t, test_support::UrbReply> answers;
  for (int i = 0; i < 32; ++i) {
    auto r = client.next_reply();
    ASSERT_TRUE(r);
    answers[r->seqnum] = *r;
  }
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(answers[200 + i].status, 0);
    EXPECT_EQ(answers[300 + i].data, std::vector<uint8_t>(64, static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(client.outstanding(), 1u);  // the HID poll still waits

  rig.clock.advance(29s);
  EXPECT_FALSE(client.stream().wait_readable(100ms));
  rig.clock.advance(1s);
  auto hid = client.next_reply();
  ASSERT_TRUE(hid);
  EXPECT_EQ(hid->seqnum, 100u);
  EXPECT_EQ(hid->status, 0);
  EXPECT_EQ(hid->data, (std::vector<uint8_t>{0xA1, 0x05}));
}

// Standard requests go through the access layer: a new configuration, an alternate setting
// whose endpoints later URBs reach, a cleared halt; a zero-length packet where the URB asks.
TEST(UsbipHost, StandardRequestsReachTheAccessLayer) {
  auto spec = fake_loopback_device(scanner_facts());
  auto second = spec.configurations.front();
  second.value = 2;
  spec.configurations.push_back(second);
  HostRig rig(spec);
  auto client = rig.client();
  ASSERT_EQ(client.import("1-1").size(), 320u);
  EXPECT_EQ(client.submit(bulk(1, USBIP_DIR_OUT, 1, 2, {1, 2}))->status, 0);
  EXPECT_EQ(rig.device->claimed(), (std::set<uint8_t>{0}));

  EXPECT_EQ(client.submit(control_out(2, 0x00, 9, 2, 0))->status, 0);
  EXPECT_EQ(rig.device->configuration_value(), 2);
  EXPECT_TRUE(rig.device->claimed().empty());  // given back for the change
  EXPECT_EQ(client.submit(control_out(3, 0x00, 9, 7, 0))->status, STATUS_IO);  // no such configuration

  EXPECT_EQ(client.submit(control_out(4, 0x01, 11, 1, 0))->status, 0);
  EXPECT_EQ(rig.device->alternate_setting(0), 1);
  EXPECT_EQ(client.submit(bulk(5, USBIP_DIR_IN, 1, 64))->status, STATUS_INVALID);  // not in setting 1
  rig.device->queue_in(0x83, {4, 2});
  EXPECT_EQ(client.submit(bulk(6, USBIP_DIR_IN, 3, 64))->data, (std::vector<uint8_t>{4, 2}));
  EXPECT_EQ(client.submit(control_out(7, 0x01, 11, 0, 0))->status, 0);
  EXPECT_EQ(client.submit(control_out(8, 0x01, 11, 5, 0))->status, STATUS_IO);

  rig.device->set_fault(FAKE_BULK_IN, FakeFault::Stall);
  EXPECT_EQ(client.submit(bulk(9, USBIP_DIR_IN, 1, 64))->status, STATUS_STALL);
  EXPECT_EQ(client.submit(control_out(10, 0x02, 1, 0, 0x81))->status, 0);
  EXPECT_EQ(rig.device->cleared_halts(), (std::vector<uint8_t>{0x81}));
  rig.device->queue_in(FAKE_BULK_IN, {9});
  EXPECT_EQ(client.submit(bulk(11, USBIP_DIR_IN, 1, 64))->status, 0);

  auto zlp = bulk(12, USBIP_DIR_OUT, 1, 512, std::vector<uint8_t>(512, 3));
  zlp.transfer_flags = 0x40;
  EXPECT_EQ(client.submit(zlp)->status, 0);
  auto no_zlp = bulk(13, USBIP_DIR_OUT, 1, 512, std::vector<uint8_t>(512, 3));
  EXPECT_EQ(client.submit(no_zlp)->status, 0);
  EXPECT_EQ(rig.device->zero_packets(FAKE_BULK_OUT), 1);
}

// A control transfer the device never answers times out after 30 seconds; other URBs run
// meanwhile.
TEST(UsbipHost, AControlTransferThatNeverEndsIsBounded) {
  HostRig rig;
  auto client = rig.client();
  ASSERT_EQ(client.import("1-1").size(), 320u);
  EXPECT_EQ(client.submit(bulk(1, USBIP_DIR_OUT, 1, 2, {1, 2}))->status, 0);
  rig.device->set_fault(0, FakeFault::Hang);
  client.send_submit(control_in(2, 0xC1, FAKE_VENDOR_FETCH, 0, 0, 8));
  ASSERT_TRUE(rig.pending(1));
  EXPECT_EQ(client.submit(bulk(3, USBIP_DIR_IN, 1, 64))->data, (std::vector<uint8_t>{1, 2}));
  rig.clock.advance(30s);
  auto bounded = client.next_reply();
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->seqnum, 2u);
  EXPECT_EQ(bounded->status, STATUS_TIMED_OUT);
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

// The device is pulled out while URBs wait on it: they end with "no device", the session ends
// (so the client sees the device go), and the host waits for an attach of the device when it
// is back. A device pulled out while nothing waits on it is noticed by the idle look.
TEST(UsbipHost, AnUnpluggedDeviceEndsTheSession) {
  HostRig rig;
  auto client = rig.client();
  ASSERT_EQ(client.import("1-1").size(), 320u);
  client.send_submit(bulk(1, USBIP_DIR_IN, 2, 8));
  client.send_submit(bulk(2, USBIP_DIR_IN, 1, 64));
  ASSERT_TRUE(rig.pending(2));
  rig.device->disconnect();
  rig.usb.remove(rig.device);
  std::set<uint32_t> gone;
  for (int i = 0; i < 2; ++i) {
    auto r = client.next_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, STATUS_SHUTDOWN);
    gone.insert(r->seqnum);
  }
  EXPECT_EQ(gone, (std::set<uint32_t>{1, 2}));
  EXPECT_TRUE(client.ended());
  ASSERT_TRUE(wait_detail(rig.log, "waiting", "USB/IP device unplugged — waiting for next attach"));
  ASSERT_TRUE(wait_detail(rig.log, "waiting", "USB/IP host ready on relay (1-1)", 2));
  EXPECT_EQ(rig.device->open_handles(), 0);

  auto again = rig.client();
  EXPECT_EQ(again.import("1-1").size(), 8u);  // not back yet
  rig.device = rig.usb.add(fake_loopback_device(scanner_facts()));
  ASSERT_EQ(again.import("1-1").size(), 320u);
  EXPECT_EQ(again.submit(control_in(1, 0x80, 6, 0x0100, 0, 18))->status, 0);
  rig.device->disconnect();
  rig.clock.advance(2s);  // the next idle look finds it gone
  EXPECT_TRUE(again.ended());
  EXPECT_TRUE(wait_detail(rig.log, "waiting", "USB/IP device unplugged — waiting for next attach", 2));
}

// The end of the connection cancels every URB still waiting and gives the device back.
TEST(UsbipHost, TheEndOfTheConnectionCancelsWhatWaits) {
  HostRig rig;
  auto client = rig.client();
  ASSERT_EQ(client.import("1-1").size(), 320u);
  for (uint32_t i = 0; i < 8; ++i) client.send_submit(bulk(i + 1, USBIP_DIR_IN, i % 2 == 0 ? 1 : 2, 64));
  ASSERT_TRUE(rig.pending(8));
  client.stream().shutdown(net::TcpStream::Shutdown::Both);
  ASSERT_TRUE(wait_detail(rig.log, "waiting", "USB/IP peer detached — waiting for next attach"));
  EXPECT_EQ(rig.device->pending_transfers(), 0);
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

  // A header split across read waits is read whole.
  const auto split = test_support::submit_header(control_in(1, 0x80, 6, 0x0100, 0, 18));
  client.send(std::vector<uint8_t>(split.begin(), split.begin() + 20));
  std::this_thread::sleep_for(200ms);
  client.send(std::vector<uint8_t>(split.begin() + 20, split.end()));
  auto whole = client.read_reply(true);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->seqnum, 1u);
  EXPECT_EQ(whole->actual_length, 18u);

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

  // An unknown command leaves the stream out of step: the session ends there, as the kernel's
  // server drops the connection.
  auto next = rig.client();
  ASSERT_EQ(next.import("1-1").size(), 320u);
  std::vector<uint8_t> unknown(48, 0);
  unknown[3] = 7;
  next.send(unknown);
  next.send(test_support::submit_header(control_in(1, 0x80, 6, 0x0100, 0, 18)));
  EXPECT_TRUE(next.ended());
  EXPECT_TRUE(wait_detail(rig.log, "waiting", "USB/IP peer detached — waiting for next attach", 2));
}

// Past the in-flight limit submits wait in the backlog while commands are read on: an unlink of
// a waiting URB drops it (RET_UNLINK -104, no RET_SUBMIT), an unlink of one in flight cancels it,
// and the room it leaves starts the next.
TEST(UsbipHost, AnUnlinkIsNeverHeldUpBehindWaitingSubmits) {
  UsbipSessionLimits limits;
  limits.max_in_flight = 1;
  HostRig rig(fake_loopback_device(scanner_facts()), limits);
  auto client = rig.client();
  ASSERT_EQ(client.import("1-1").size(), 320u);
  client.send_submit(bulk(1, USBIP_DIR_IN, 2, 8));  // idle interrupt IN endpoints
  client.send_submit(bulk(2, USBIP_DIR_IN, 2, 8));
  client.send_submit(bulk(3, USBIP_DIR_IN, 2, 8));
  ASSERT_TRUE(rig.pending(1));

  client.send_unlink(10, 3);
  auto dropped = client.next_reply();
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->command, USBIP_RET_UNLINK);
  EXPECT_EQ(dropped->seqnum, 10u);
  EXPECT_EQ(dropped->status, STATUS_CANCELLED);
  client.send_unlink(11, 1);
  auto cancelled = client.next_reply();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->seqnum, 11u);
  EXPECT_EQ(cancelled->status, STATUS_CANCELLED);

  ASSERT_TRUE(rig.pending(1));  // URB 2 took the room
  rig.device->queue_in(FAKE_INTERRUPT_IN, {4});
  auto second = client.next_reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->command, USBIP_RET_SUBMIT);
  EXPECT_EQ(second->seqnum, 2u);
  EXPECT_EQ(second->data, (std::vector<uint8_t>{4}));
  EXPECT_EQ(client.outstanding(), 0u);
  EXPECT_FALSE(client.stream().wait_readable(100ms));  // nothing for URBs 1 and 3
}

// Transfer memory the system will not give: a URB waits for the next completion, whether the
// access layer says its limit beforehand or the system refuses the transfer when it comes.
TEST(UsbipHost, TransferMemoryOfTheSystemIsWaitedFor) {
  for (const bool known_limit : {true, false}) {
    auto spec = fake_loopback_device(scanner_facts());
    spec.transfer_memory = 1000;
    HostRig rig(spec);
    if (known_limit) rig.usb.limit_transfer_memory(1000);
    auto client = rig.client();
    ASSERT_EQ(client.import("1-1").size(), 320u);
    client.send_submit(bulk(1, USBIP_DIR_IN, 1, 800));
    client.send_submit(bulk(2, USBIP_DIR_IN, 2, 800));
    ASSERT_TRUE(rig.pending(1));
    EXPECT_FALSE(client.stream().wait_readable(100ms)) << known_limit;
    rig.device->queue_in(FAKE_BULK_IN, {1});
    auto first = client.next_reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seqnum, 1u);
    ASSERT_TRUE(rig.pending(1));
    rig.device->queue_in(FAKE_INTERRUPT_IN, {2});
    auto second = client.next_reply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->seqnum, 2u);
    EXPECT_EQ(second->status, 0) << known_limit;
    EXPECT_EQ(second->data, (std::vector<uint8_t>{2}));
  }
}

// The setup packet reaches the device as the peer sent it; the data stage is as long as both
// wLength and the URB's buffer allow.
TEST(UsbipHost, ControlRequestsReachTheDeviceAsSent) {
  struct Case {
    uint32_t direction;
    uint8_t request_type;
    uint8_t request;
    uint16_t w_length;
    uint32_t buffer;
    std::size_t length;  // the data stage the device sees
  };
  const Case cases[] = {
      {USBIP_DIR_IN, 0x80, 6, 18, 64, 18},                  // GET_DESCRIPTOR, larger buffer
      {USBIP_DIR_IN, 0x80, 6, 64, 18, 18},                  // smaller buffer
      {USBIP_DIR_IN, 0xC1, FAKE_VENDOR_FETCH, 0, 64, 0},    // no data stage asked for
      {USBIP_DIR_OUT, 0x41, FAKE_VENDOR_STORE, 3, 3, 3},
      {USBIP_DIR_OUT, 0x41, FAKE_VENDOR_STORE, 2, 3, 2},
      {USBIP_DIR_OUT, 0x61, 0x10, 0, 0, 0},                 // reserved type: not made vendor
      {USBIP_DIR_IN, 0x41, FAKE_VENDOR_STORE, 2, 2, 2},     // direction of the setup, not of the URB
      {USBIP_DIR_OUT, 0xC1, FAKE_VENDOR_FETCH, 4, 4, 4},
  };
  HostRig rig;
  auto client = rig.client();
  ASSERT_EQ(client.import("1-1").size(), 320u);
  uint32_t seq = 1;
  for (const auto& c : cases) {
    SubmitRequest r{seq++, c.direction, 0, c.buffer, setup_bytes(c.request_type, c.request, 0, 0, c.w_length),
                    c.direction == USBIP_DIR_OUT ? std::vector<uint8_t>(c.buffer, 7) : std::vector<uint8_t>{}};
    ASSERT_TRUE(client.submit(r));
    const auto seen = rig.device->control_log().back();
    EXPECT_EQ(seen.setup.request_type, c.request_type) << int(c.request_type);
    EXPECT_EQ(seen.setup.request, c.request);
    EXPECT_EQ(seen.length, c.length) << int(c.request_type) << " " << c.w_length << " " << c.buffer;
  }

  // A request to the device goes through an interface that can be had: here not the first.
  auto spec = fake_loopback_device(scanner_facts());
  spec.unclaimable = {0};
  HostRig composite(spec);
  auto other = composite.client();
  ASSERT_EQ(other.import("1-1").size(), 320u);
  EXPECT_EQ(other.submit(control_in(1, 0x80, 6, 0x0100, 0, 18))->actual_length, 18u);
  EXPECT_EQ(composite.device->control_log().back().interface_number, 1);
  EXPECT_EQ(composite.device->claimed(), (std::set<uint8_t>{1}));
}

TEST(UsbipHost, StatusesAreTheKernelServers) {
  const std::pair<std::optional<UsbErrorKind>, int32_t> cases[] = {
      {std::nullopt, 0},
      {UsbErrorKind::Timeout, -110},
      {UsbErrorKind::Cancelled, -104},
      {UsbErrorKind::Stall, -32},
      {UsbErrorKind::NoDevice, -108},
      {UsbErrorKind::Overflow, -75},
      {UsbErrorKind::NoMemory, -5},
      {UsbErrorKind::Other, -5},
  };
  for (const auto& [kind, status] : cases) {
    std::optional<UsbError> error;
    if (kind) error = UsbError{*kind, "x"};
    EXPECT_EQ(urb_status(error), status);
  }

  // A short IN under URB_SHORT_NOT_OK is an error, with the data it brought.
  HostRig rig;
  auto client = rig.client();
  ASSERT_EQ(client.import("1-1").size(), 320u);
  rig.device->queue_in(FAKE_BULK_IN, {1, 2, 3});
  rig.device->queue_in(FAKE_BULK_IN, std::vector<uint8_t>(64, 4));
  auto strict = bulk(1, USBIP_DIR_IN, 1, 64);
  strict.transfer_flags = 0x0001;
  const auto short_read = client.submit(strict);
  EXPECT_EQ(short_read->status, STATUS_REMOTE_IO);
  EXPECT_EQ(short_read->data, (std::vector<uint8_t>{1, 2, 3}));
  strict.seqnum = 2;
  EXPECT_EQ(client.submit(strict)->status, 0);  // a full one is not
}

// SET_INTERFACE ends the URBs of that interface first (as a local host controller resets its
// endpoints) and the session goes on; a port reset resets the device through the access layer
// and keeps its interfaces claimed; an isochronous URB is refused before anything is claimed.
TEST(UsbipHost, InterfaceChangesAndResetsKeepTheSession) {
  auto spec = fake_loopback_device(scanner_facts());
  spec.configurations[0].settings.push_back(UsbInterfaceSetting{2, 0, 0x01, 2, 0, {{0x84, UsbEndpointType::Isochronous, 192}}});
  HostRig rig(spec);
  auto client = rig.client();
  ASSERT_EQ(client.import("1-1").size(), 320u);
  client.send_submit(bulk(1, USBIP_DIR_IN, 1, 64));  // interface 0
  client.send_submit(bulk(2, USBIP_DIR_IN, 2, 8));   // interface 1
  ASSERT_TRUE(rig.pending(2));
  client.send_submit(control_out(3, 0x01, 11, 1, 0));
  auto ended = client.next_reply();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->seqnum, 1u);
  EXPECT_EQ(ended->status, STATUS_SHUTDOWN);
  auto changed = client.next_reply();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->seqnum, 3u);
  EXPECT_EQ(changed->status, 0);
  EXPECT_EQ(rig.device->alternate_setting(0), 1);
  EXPECT_EQ(rig.device->pending_transfers(), 1);  // interface 1's URB waits on

  auto iso = bulk(4, USBIP_DIR_IN, 4, 192);
  iso.number_of_packets = 1;
  iso.out.resize(16);  // its packet descriptor
  EXPECT_EQ(client.submit(iso)->status, STATUS_INVALID);
  EXPECT_EQ(rig.device->claimed(), (std::set<uint8_t>{0, 1}));

  client.send_submit(control_out(5, 0x23, 3, 4, 1));  // SET_FEATURE(PORT_RESET)
  auto cancelled = client.next_reply();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->seqnum, 2u);
  EXPECT_EQ(cancelled->status, STATUS_SHUTDOWN);
  auto reset = client.next_reply();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->seqnum, 5u);
  EXPECT_EQ(reset->status, 0);
  EXPECT_EQ(rig.device->resets(), 1);
  EXPECT_EQ(rig.device->alternate_setting(0), 0);
  EXPECT_EQ(rig.device->claimed(), (std::set<uint8_t>{0, 1}));
  EXPECT_TRUE(std::none_of(rig.device->control_log().begin(), rig.device->control_log().end(),
                           [](const FakeControlRecord& r) { return r.setup.request_type == 0x23; }));
  EXPECT_EQ(client.submit(bulk(6, USBIP_DIR_OUT, 1, 2, {1, 2}))->status, 0);

  // Isochronous packet descriptors past any client's count cannot be read in step: the end.
  auto desynced = bulk(7, USBIP_DIR_IN, 4, 192);
  desynced.number_of_packets = 5000;
  client.send_submit(desynced);
  EXPECT_TRUE(client.ended());
}

// Only what the peer reads may pile up: a peer that sends unlinks and never reads the answers
// stops being read once the unsent answers reach their bound.
TEST(UsbipHost, APeerThatDoesNotReadStopsBeingRead) {
  class Commands final : public UsbipInput {
   public:
    explicit Commands(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    Read read_exact(std::span<uint8_t> out) override {
      if (bytes_.size() - at_ < out.size()) return Read::Wait;
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), out.size(), out.begin());
      at_ += out.size();
      return Read::Done;
    }
    std::string end_reason() const override { return "end"; }
    std::size_t read_so_far() const { return at_; }

   private:
    std::vector<uint8_t> bytes_;
    std::atomic<std::size_t> at_{0};
  };
  // Keeps what it is given and never writes it.
  class Stuck final : public UsbipReplySink {
   public:
    void send(std::vector<uint8_t> message) override { queued_ += message.size(); }
    bool wait_below(std::size_t limit, std::chrono::milliseconds) override { return queued_ < limit; }
    std::atomic<std::size_t> queued_{0};
  };

  FakeUsbAccess usb;
  usb.add(fake_loopback_device(scanner_facts()));
  std::vector<uint8_t> stream = op_request(OP_REQ_IMPORT);
  stream.resize(OP_HEADER_SIZE + BUSID_SIZE);
  for (uint32_t i = 0; i < 100000; ++i) {
    const auto unlink = test_support::unlink_header(i + 1, 0xFFFF0000);
    stream.insert(stream.end(), unlink.begin(), unlink.end());
  }
  Commands in(std::move(stream));
  Stuck out;
  StatusLog log;
  test::FakeClock clock;
  BridgeContext bridge;
  bridge.params = bind_request("host", 1);
  bridge.sink = std::make_shared<const StatusSink>(log.sink());
  bridge.clock = &clock;
  UsbipHostLimits limits;
  limits.max_unsent_bytes = 48 * 100;
  limits.room_poll = 1ms;
  std::thread host([&] { UsbipHostConnection(bridge, usb, in, out, limits).serve(); });
  ASSERT_TRUE(wait_detail(log, "active", "USB/IP exporting Remote USB Device (1209:0001)"));
  std::this_thread::sleep_for(100ms);
  bridge.stop->store(true);
  host.join();
  // The import reply, then unlinks read and answered while the unsent answers were below the
  // bound, and not one more.
  const std::size_t unlinks = (limits.max_unsent_bytes - 320 + 47) / 48;
  EXPECT_EQ(out.queued_.load(), 320 + 48 * unlinks);
  EXPECT_EQ(in.read_so_far(), 40 + 48 * unlinks);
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
  auto options = ProxyRig::no_tool();
  options.request_timeout = 300ms;
  ProxyRig proxy(closed_port(), options, taken_port);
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
  // A client that starts a request and says no more is closed once the request wait is over.
  auto silent = proxy.client();
  silent.send({0x01, 0x11, 0x80});
  EXPECT_FALSE(silent.ended(100ms));
  EXPECT_TRUE(silent.ended(2s));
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
#ifndef _WIN32
      // (Windows reads a tool's output in the console's OEM code page, where every byte is a
      // character.)
      {{true, "", -1, "signal: 9", "", "\xff"}, "usbip attach note: \xEF\xBF\xBD"},
#endif
      {{true, "", 0, "exit status: 0", "", "warning"}, "Attached to Windows VHCI (1-3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(attach_result_text(c.outcome, 3240, "1-3"), c.text);
}

TEST(UsbipCapabilities, WindowsVhciNeedsTheToolAndItsDriver) {
  for (const bool driver : {false, true}) {
    BridgeManagerConfig config;
    config.attach_tool.known_paths = {"/opt/usbip-win2/usbip"};
    config.attach_tool.exists = [](const std::string&) { return true; };
    config.attach_tool.trusted = {};  // the system's rule for who owns the path is not the point here
    config.attach_tool.driver_present = [driver] { return driver; };
    BridgeManager manager(config);
    const auto caps = manager.usb_capabilities();
    EXPECT_EQ(std::count(caps.begin(), caps.end(), "windows-vhci"), driver ? 1 : 0);
  }
}

// The Linux usbip tool against the proxy: it lists the device, and its import goes through the
// relay to the host (the attach itself needs the vhci-hcd kernel driver).
TEST(UsbipLinuxTool, ListsAndImportsThroughTheProxy) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux usbip tool";
#else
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
#endif
}

}  // namespace
}  // namespace mero::usb
