// The serial-host bridge on in-memory serial ports and a scripted relay: how the port is chosen,
// the line settings, both directions, the statuses, and relay reconnections that keep the port.
#include <gtest/gtest.h>

#include "host_bridge_test_support.h"
#include "mero_usb/fakes/fake_serial_ports.h"
#include "mero_usb/fakes/fake_usb_access.h"
#include "relay_test_support.h"
#include "mero_usb/serial_bridge/serial_host.h"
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

// These convert between text and the byte vectors the fake serial line queues and records.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Only the name, the USB transport and the vid:pid are set; every other fact keeps its default.
SerialPortFacts usb_port(std::string name, uint16_t vid, uint16_t pid) {
  SerialPortFacts p;
  p.name = std::move(name);
  p.transport = SerialTransport::Usb;
  p.vendor_id = vid;
  p.product_id = pid;
  return p;
}

// A USB-serial adapter 1a86:7523 at 1-4 that owns /dev/ttyUSB0, and a USB COM port 0403:6001
// whose device is not listed (the serial-only entry ser-2).
struct Inventory {
  FakeUsbAccess usb;
  FakeSerialPorts serial;
  Inventory() {
    UsbDeviceFacts adapter;
    adapter.vendor_id = 0x1a86;
    adapter.product_id = 0x7523;
    adapter.address = 4;
    adapter.bus_text = "1";
    adapter.class_code = 0xFF;
    usb.add(adapter);
    // Only /dev/ttyUSB0 matches the adapter's vid:pid, so /dev/ttyUSB1 is the one left over as a
    // serial-only entry.
    serial.set_ports({usb_port("/dev/ttyUSB0", 0x1a86, 0x7523), usb_port("/dev/ttyUSB1", 0x0403, 0x6001)});
  }
  // The last two members keep their defaults. AFailedSecondRelayHandle overrides clone_relay on a
  // copy.
  SerialHostSystem system() { return SerialHostSystem{&usb, &serial, {}, {}}; }
};

TEST(SerialHost, ChoosesThePortByNameThenByIdThenByVidPid) {
  Inventory inv;
  struct Case {
    const char* name;
    std::string device_id;
    std::optional<std::string> vid_pid;
    std::optional<std::string> serial_port;
    std::optional<std::string> chosen;
  };
  // The cases show the order: a non-empty serialPort wins outright, then the device id, then
  // vidPid, compared without regard to case. Mismatched ids or pairs yield no port.
  const std::vector<Case> cases = {
      {"serialPort wins even without a matching device", "9-9", std::nullopt, "COM7", "COM7"},
      {"an empty serialPort counts as not given", "1-4", std::nullopt, "", "/dev/ttyUSB0"},
      {"busid of a USB adapter", "1-4", std::nullopt, std::nullopt, "/dev/ttyUSB0"},
      {"serial-only entry by its ser- id", "ser-2", std::nullopt, std::nullopt, "/dev/ttyUSB1"},
      {"vidPid in upper case", "nope", "1A86:7523", std::nullopt, "/dev/ttyUSB0"},
      {"vidPid of the serial-only entry", "nope", "0403:6001", std::nullopt, "/dev/ttyUSB1"},
      {"nothing matches", "nope", "ffff:0001", std::nullopt, std::nullopt},
      {"ser-1 was claimed by the adapter and does not exist", "ser-1", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh request so that fields set by an earlier case do not carry
    // over.
    UsbBindParams p = host_request("s", "serial", 1);
    p.device_id = c.device_id;
    p.vid_pid = c.vid_pid;
    p.serial_port = c.serial_port;
    EXPECT_EQ(choose_serial_port(p, inv.usb, inv.serial), c.chosen) << c.name;
  }
}

TEST(SerialHost, NoPortIsAnErrorWithoutStoppedReport) {
  Inventory inv;
  StatusLog log;
  // The device id 7-7 matches nothing and no vidPid is given, so the bridge fails before it uses
  // the relay address. The single status shows that no "stopped" follows the error.
  UsbBindParams p = host_request("s", "serial", closed_port());
  p.device_id = "7-7";
  RunningBridge bridge(p, log, [&](const BridgeContext& b) { run_serial_host(b, inv.system()); });
  ASSERT_TRUE(eventually([&] { return bridge.finished(); }));
  const auto all = log.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].state, "error");
  EXPECT_EQ(all[0].detail, "No USB serial / COM port found for this device");
  EXPECT_FALSE(all[0].local_endpoint.has_value());
}

TEST(SerialHost, APortThatCannotBeOpenedIsAnError) {
  Inventory inv;  // /dev/ttyUSB0 is listed but has no line: opening it fails
  StatusLog log;
  // The port is chosen and fails to open before the relay is dialled, so exactly one status is
  // logged. Its detail names the port, the requested baud and the OS error.
  UsbBindParams p = host_request("s", "serial", closed_port());
  p.baud = 9600;
  RunningBridge bridge(p, log, [&](const BridgeContext& b) { run_serial_host(b, inv.system()); });
  ASSERT_TRUE(eventually([&] { return bridge.finished(); }));
  const auto all = log.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].state, "error");
  EXPECT_EQ(all[0].detail, "Failed to open serial port /dev/ttyUSB0 (9600 baud): No such file or directory");
}

TEST(SerialHost, CarriesBothWaysAndKeepsThePortAcrossRelayReconnections) {
  Inventory inv;
  auto line = inv.serial.add_line("/dev/ttyUSB0");
  HandingRelay relay("early|");  // bytes in the same segment as the OK go to the port first
  StatusLog log;
  test::FakeClock clock;  // for the pause before dialling again
  RunningBridge bridge(host_request("scale", "serial", relay.port()), log,
                       [&](const BridgeContext& b) { run_serial_host(b, inv.system()); }, &clock);

  // The bridge's relay connection is taken before any status is awaited, because "active" comes
  // only after the relay is reached.
  net::TcpStream first = relay.next();
  ASSERT_TRUE(wait_count(log, "active", 1));
  const auto active = in_state(log, "active")[0];
  EXPECT_EQ(active.detail, "Serial bridge active: /dev/ttyUSB0 @ 115200 baud");
  EXPECT_EQ(active.local_endpoint, "/dev/ttyUSB0 @ 115200 baud");
  EXPECT_EQ(line->last_settings().baud, 115200u);
  EXPECT_EQ(line->last_settings().timeout, 150ms);
  // The handshake line carries the bridge name "scale" and the host role, and ends in the newline
  // that ScriptedRelay reads up to.
  EXPECT_EQ(relay.scripted().lines()[0], "MERO-USB-V1 scale host tok\n");

  line->queue_incoming(bytes("ST,GS,+0001.25kg\r\n"));
  EXPECT_EQ(read_exactly(first, 18), "ST,GS,+0001.25kg\r\n");
  ASSERT_TRUE(first.write_all("TARE\r\n").ok());
  // "early|" precedes "TARE\r\n" because the relay sends it together with its OK, and it is
  // written to the port first.
  ASSERT_TRUE(eventually([&] { return text(line->written()) == "early|TARE\r\n"; })) << text(line->written());

  // The relay peer goes: a new relay connection, "active" again, the same open port.
  first.close();
  net::TcpStream second = relay.next();
  ASSERT_TRUE(wait_count(log, "active", 2));
  // The port was opened once, even though the relay connection was replaced.
  EXPECT_EQ(line->opened(), 1);
  line->queue_incoming(bytes("again"));
  EXPECT_EQ(read_exactly(second, 5), "again");
  ASSERT_TRUE(second.write_all("more").ok());
  // The relay sends "early|" again on the new connection, so it reaches the port a second time.
  ASSERT_TRUE(eventually([&] { return text(line->written()) == "early|TARE\r\nearly|more"; }))
      << text(line->written());

  ASSERT_TRUE(bridge.stop(2s));
  const auto last = log.all().back();
  EXPECT_EQ(last.state, "stopped");
  EXPECT_EQ(last.detail, "Serial host stopped");
  EXPECT_FALSE(last.local_endpoint.has_value());
  // bytes_tx counts port to relay: 18 bytes of "ST,GS,+0001.25kg\r\n" plus 5 of "again". bytes_rx
  // counts relay to port, early bytes included: 12 for "early|TARE\r\n" plus 10 for "early|more".
  EXPECT_EQ(last.bytes_tx, 18u + 5u);
  EXPECT_EQ(last.bytes_rx, 12u + 10u);
  EXPECT_EQ(line->opened(), 1);
}

// A requested baud reaches both the port settings and the status text.
TEST(SerialHost, TheGivenBaudIsUsedAndNamed) {
  Inventory inv;
  auto line = inv.serial.add_line("COM9");
  HandingRelay relay;
  StatusLog log;
  UsbBindParams p = host_request("s", "serial", relay.port());
  p.serial_port = "COM9";
  p.baud = 9600;
  RunningBridge bridge(p, log, [&](const BridgeContext& b) { run_serial_host(b, inv.system()); });
  net::TcpStream s = relay.next();
  ASSERT_TRUE(wait_count(log, "active", 1));
  EXPECT_EQ(in_state(log, "active")[0].detail, "Serial bridge active: COM9 @ 9600 baud");
  EXPECT_EQ(in_state(log, "active")[0].local_endpoint, "COM9 @ 9600 baud");
  EXPECT_EQ(line->last_settings().baud, 9600u);
}

TEST(SerialHost, AnUnreachableRelayIsWaitedForEveryTwoSeconds) {
  Inventory inv;
  inv.serial.add_line("COM3");
  test::FakeClock clock;
  StatusLog log;
  UsbBindParams p = host_request("s", "serial", closed_port());
  p.serial_port = "COM3";
  // The pointer is published after construction while the bridge thread may already be sleeping,
  // so the hook reads it atomically and skips the stop until it is set.
  std::atomic<RunningBridge*> running{nullptr};
  clock.on_sleep([&](std::chrono::milliseconds) {
    std::chrono::milliseconds total{0};
    for (auto d : clock.sleeps()) total += d;
    // The stop is raised only once the fake clock's summed sleeps reach 4 s, so at least two
    // refused dials happen first.
    if (RunningBridge* r = running.load(); total >= 4s && r != nullptr) r->context().stop->store(true);
  });
  RunningBridge bridge(p, log, [&](const BridgeContext& b) { run_serial_host(b, inv.system()); }, &clock);
  running.store(&bridge);
  ASSERT_TRUE(eventually([&] { return bridge.finished(); }));
  const auto waiting = in_state(log, "waiting");
  ASSERT_GE(waiting.size(), 2u);
  // rfind at position 0 returning 0 means the detail starts with this prefix.
  EXPECT_EQ(waiting[0].detail.rfind("Waiting for relay: ", 0), 0u) << waiting[0].detail;
  EXPECT_NE(waiting[0].detail.find("refused"), std::string::npos) << waiting[0].detail;
  EXPECT_EQ(waiting[0].local_endpoint, "COM3 @ 115200 baud");
  // Each failed attempt is followed by 2 s of sleep in short steps.
  std::chrono::milliseconds total{0};
  for (auto d : clock.sleeps()) {
    EXPECT_LE(d, 100ms);
    total += d;
  }
  // With k waiting statuses, k-1 pauses ran in full and the last may be cut by the stop. For
  // example, with 3 statuses the total lies in (4000 ms, 6000 ms].
  EXPECT_GT(total, std::chrono::milliseconds(2000 * (waiting.size() - 1)));
  EXPECT_LE(total, std::chrono::milliseconds(2000 * waiting.size()));
  EXPECT_EQ(log.all().back().detail, "Serial host stopped");
}

TEST(SerialHost, AFailedSecondRelayHandlePausesAndWaitsInsteadOfSpinning) {
  Inventory inv;
  inv.serial.add_line("COM3");
  test::FakeClock clock;
  HandingRelay relay;
  StatusLog log;
  UsbBindParams p = host_request("s", "serial", relay.port());
  p.serial_port = "COM3";
  SerialHostSystem system = inv.system();
  std::atomic<int> clones{0};
  system.clone_relay = [&](const net::TcpStream& s) -> net::IoResult<net::TcpStream> {
    // fetch_add returns the previous count, so only the first clone fails and every later one
    // clones the stream.
    if (clones.fetch_add(1) == 0) return fail(net::io_error(net::IoKind::Other, "Too many open files (os error 24)"));
    return s.try_clone();
  };
  RunningBridge bridge(p, log, [&](const BridgeContext& b) { run_serial_host(b, system); }, &clock);
  ASSERT_TRUE(wait_count(log, "active", 1));
  const auto all = log.all();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].state, "waiting");
  EXPECT_EQ(all[0].detail, "Waiting for relay: Too many open files (os error 24)");
  std::chrono::milliseconds paused{0};
  for (auto d : clock.sleeps()) paused += d;
  // Exactly one 2 s pause separates the failed clone from the retry that reaches "active", which
  // the clone count of 2 confirms.
  EXPECT_EQ(paused, 2s);
  EXPECT_EQ(all[1].state, "active");
  EXPECT_EQ(clones.load(), 2);
}

TEST(SerialHost, APulledOutPortPausesBetweenRelayConnectionsInsteadOfSpinning) {
  Inventory inv;
  auto line = inv.serial.add_line("COM3");
  test::FakeClock clock;
  HandingRelay relay;
  StatusLog log;
  UsbBindParams p = host_request("s", "serial", relay.port());
  p.serial_port = "COM3";
  RunningBridge bridge(p, log, [&](const BridgeContext& b) { run_serial_host(b, inv.system()); }, &clock);
  net::TcpStream first = relay.next();
  ASSERT_TRUE(wait_count(log, "active", 1));

  // After the port error, the bridge drops the relay connection but keeps the port open.
  line->unplug("The device does not recognize the command. (os error 22)");
  ASSERT_TRUE(wait_count(log, "waiting", 1));
  const auto waiting = in_state(log, "waiting")[0];
  EXPECT_EQ(waiting.detail, "Serial port error: The device does not recognize the command. (os error 22)");
  EXPECT_EQ(waiting.local_endpoint, "COM3 @ 115200 baud");
  EXPECT_EQ(read_exactly(first, 1), "");  // that relay connection was closed
  // Every new relay connection comes only after a 2-second pause of the bridge's clock.
  net::TcpStream second = relay.next();
  ASSERT_TRUE(wait_count(log, "waiting", 2));
  std::chrono::milliseconds paused{0};
  for (auto d : clock.sleeps()) paused += d;
  EXPECT_GE(paused, 2s);
  // Active can run at most one ahead of waiting, so no relay connection is taken without a waiting
  // status between.
  EXPECT_LE(in_state(log, "active").size(), in_state(log, "waiting").size() + 1);
  ASSERT_TRUE(bridge.stop(2s));
  EXPECT_EQ(log.all().back().state, "stopped");
  EXPECT_EQ(line->opened(), 1);  // the port stays open: it may come back
}

TEST(SerialHost, RelayDataGoesToThePortInPiecesTheLineCarriesInATenthOfASecond) {
  struct Case {
    uint32_t baud;
    std::size_t piece;
  };
  // The piece is baud/100 bytes, the bytes carried in 0.1 s at ten bits each. For example, 9600
  // baud gives 96 and 300 gives 3. For 4,000,000 baud that rule gives 40,000, but the piece is
  // SERIAL_CHUNK, and 50 baud still gets 1 byte rather than 0.
  for (const auto& c : {Case{300, 3}, Case{9600, 96}, Case{115200, 1152}, Case{4000000, SERIAL_CHUNK}, Case{50, 1}}) {
    EXPECT_EQ(serial_piece_size(c.baud), c.piece) << c.baud;
  }
}

TEST(SerialHost, AStopOnASlowLineWaitsForOnePieceNotForTheWholeChunk) {
  Inventory inv;
  auto line = inv.serial.add_line("COM3");
  HandingRelay relay;
  StatusLog log;
  UsbBindParams p = host_request("s", "serial", relay.port());
  p.serial_port = "COM3";
  // At 300 baud, each piece is 3 bytes.
  p.baud = 300;
  // The bytes do not leave the port: every flush waits out the port's time-out, as a flush of
  // 4 KiB at 300 baud (more than two minutes) is cut at the time-out too.
  line->hold_output(true);
  RunningBridge bridge(p, log, [&](const BridgeContext& b) { run_serial_host(b, inv.system()); });
  net::TcpStream s = relay.next();
  ASSERT_TRUE(wait_count(log, "active", 1));
  ASSERT_TRUE(s.write_all(std::string(4096, 'w')).ok());
  ASSERT_TRUE(eventually([&] { return !line->write_sizes().empty(); }));
  ASSERT_TRUE(bridge.stop(2s));
  const auto sizes = line->write_sizes();
  // The stop cuts the transfer before all 4096 bytes reach the port. Each write is at most one
  // 3-byte piece, so the stop waits out one piece's time-out only.
  EXPECT_LT(line->written().size(), 4096u);
  for (const auto n : sizes) EXPECT_LE(n, 3u);
  // bytes_rx equals what the port took, so pieces never written are not counted.
  EXPECT_EQ(log.all().back().bytes_rx, line->written().size());  // counted as they went out
}

TEST(SerialHost, StopsWithinAboutTheTimeOutWhileIdle) {
  Inventory inv;
  inv.serial.add_line("COM3");
  HandingRelay relay;
  StatusLog log;
  UsbBindParams p = host_request("s", "serial", relay.port());
  p.serial_port = "COM3";
  RunningBridge bridge(p, log, [&](const BridgeContext& b) { run_serial_host(b, inv.system()); });
  net::TcpStream s = relay.next();
  ASSERT_TRUE(wait_count(log, "active", 1));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge.stop(2s));
  // The stop must land well within a second, bounded by the port time-out rather than by the 2 s
  // stop limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // An empty one-byte read means the bridge closed its end of the relay connection when it
  // stopped.
  EXPECT_EQ(read_exactly(s, 1), "");  // the relay connection was closed
}

}  // namespace
}  // namespace mero::usb
