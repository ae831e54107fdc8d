// The scripted fake device set the agent serves in test builds: the example file parses into
// the devices its README describes, and they behave as described.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mero_usb/manager/usb_inventory.h"
#include "mero_usb/fakes/fake_serial_ports.h"
#include "mero_usb/fakes/fake_usb_script.h"
#include "support/fake_clock.h"

namespace mero::usb {
namespace {

using namespace std::chrono_literals;

// MERO_FIXTURES_DIR must be defined where this file is compiled; the path is built once at static
// initialisation.
const std::string FIXTURE = std::string(MERO_FIXTURES_DIR) + "/usb/devices.json";

// Reads the fixture as raw bytes. If the file cannot be opened, nothing is inserted and the result
// is an empty string, which the parser then rejects.
std::string fixture() {
  std::ifstream in(FIXTURE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The loaded set is listed with no serial ports, so every field comes from the fake USB data. The
// rows arrive as 1-4, 1-5 and 2-3, and the composite's second interface has class 0x0A, the USB
// CDC data class.
TEST(FakeUsbScript, TheExampleDevicesAreListedAsTheInventorySeesThem) {
  auto loaded = load_fake_usb_devices(FIXTURE);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  FakeSerialPorts no_ports;
  // load_fake_usb_devices yields a result holding a pointer-like device set, hence the double
  // dereference.
  const auto list = list_usb_devices(**loaded, no_ports);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].busid, "1-4");
  EXPECT_EQ(list[0].product, "Barcode Scanner");
  EXPECT_EQ(list[0].class_name, "HID / Input");
  EXPECT_EQ(list[0].driver, "usbhid");
  EXPECT_EQ(list[1].busid, "1-5");
  EXPECT_EQ(list[1].class_name, "Printer");
  EXPECT_EQ(list[1].speed, "480 Mbps (High)");
  EXPECT_EQ(list[2].busid, "2-3");
  EXPECT_EQ(list[2].class_name, "Composite");
  EXPECT_EQ(list[2].modes, (std::vector<std::string>{"usbip", "serial", "raw"}));
  ASSERT_EQ(list[2].interfaces.size(), 2u);
  EXPECT_EQ(list[2].interfaces[1].class_code, 0x0A);
}

struct Opened {
  // Completions are forced inline so that a callback has already run when submit or
  // control_transfer returns; the checks straight after each call rely on this. The clock stays
  // null unless a test passes one.
  explicit Opened(FakeUsbDeviceSpec spec, Clock* clock = nullptr) {
    spec.clock = clock;
    spec.inline_completions = true;
    device = access.add(std::move(spec));
    handle = std::move(device->open()).value();
  }
  FakeUsbAccess access;
  std::shared_ptr<FakeUsbDevice> device;
  std::unique_ptr<UsbDeviceHandle> handle;
};

TEST(FakeUsbScript, TheExampleDevicesBehaveAsDescribed) {
  auto specs = parse_fake_usb_devices(fixture());
  ASSERT_TRUE(specs.ok()) << specs.error();
  ASSERT_EQ(specs->size(), 3u);

  // The scanner: a waiting interrupt IN completes with the report a SET_REPORT told it.
  Opened scanner((*specs)[0]);
  ASSERT_TRUE(scanner.handle->claim_interface(0).ok());
  std::vector<uint8_t> report(8);
  std::optional<UsbTransferResult> polled;
  UsbAsyncRequest poll;
  poll.type = UsbEndpointType::Interrupt;
  poll.endpoint = 0x81;
  poll.data = report;
  // The interrupt IN is submitted before any report exists; polled staying empty shows it waits
  // instead of completing short.
  ASSERT_TRUE(scanner.handle->submit(poll, [&](const UsbTransferResult& r) { polled = r; }).ok());
  EXPECT_FALSE(polled);
  std::vector<uint8_t> told = {0, 0, 0x1e, 0, 0, 0, 0, 0};
  // 0x21 with request 9 is the HID SET_REPORT class request to an interface; wValue 0x0200 means
  // output report, ID 0. The scanner answers by completing the waiting interrupt IN with these
  // same 8 bytes.
  EXPECT_TRUE(scanner.handle->control_transfer(0, UsbControlSetup{0x21, 9, 0x0200, 0}, told, 1s).ok());
  ASSERT_TRUE(polled);
  EXPECT_EQ(report, told);
  std::vector<uint8_t> descriptor(256);
  // GET_DESCRIPTOR (6) for configuration index 0 returns the configuration (9), interface (9), HID
  // (9) and endpoint (7) descriptors. The HID descriptor therefore starts at offset 18: its byte 1
  // is type 0x21 and its byte 7 is the low byte of the report descriptor's length.
  const auto config = scanner.handle->control_transfer(0, UsbControlSetup{0x80, 6, 0x0200, 0}, descriptor, 1s);
  EXPECT_EQ(config.actual_length, 9u + 9 + 9 + 7);  // the HID descriptor sits after the interface
  EXPECT_EQ(descriptor[18 + 1], 0x21);
  const std::size_t announced = descriptor[18 + 7];
  // 0x81 is a standard IN request to an interface, and wValue 0x2200 asks for the HID report
  // descriptor. Only the low length byte was read above, which holds for descriptors under 256
  // bytes.
  const auto hid = scanner.handle->control_transfer(0, UsbControlSetup{0x81, 6, 0x2200, 0}, descriptor, 1s);
  EXPECT_EQ(hid.actual_length, announced);  // the report descriptor is as long as announced

  // The printer echoes what it prints.
  Opened printer((*specs)[1]);
  ASSERT_TRUE(printer.handle->claim_interface(0).ok());
  std::vector<uint8_t> job = {'H', 'i', '\n'}, echo(64);
  // Bytes printed on bulk OUT 0x01 are echoed on bulk IN 0x82. The class IN request 0 (0xA1) is
  // the printer GET_DEVICE_ID, whose answer starts with a two-byte big-endian length that includes
  // itself, hence echo[1] is 23.
  EXPECT_TRUE(printer.handle->transfer(0x01, UsbEndpointType::Bulk, job, 1s).ok());
  EXPECT_EQ(printer.handle->transfer(0x82, UsbEndpointType::Bulk, echo, 1s).actual_length, 3u);
  const auto id = printer.handle->control_transfer(0, UsbControlSetup{0xA1, 0, 0, 0}, echo, 1s);
  EXPECT_EQ(id.actual_length, 23u);
  EXPECT_EQ(echo[1], 23);

  // The scale sends a weight line every 500 ms while it is read.
  test::FakeClock clock;
  // The scale runs on its own fake clock: 499 ms plus a tick gives no line, and one more
  // millisecond plus a tick completes the pending read with one weight line.
  Opened scale((*specs)[2], &clock);
  ASSERT_TRUE(scale.handle->claim_interface(1).ok());
  std::vector<uint8_t> line(64);
  std::optional<UsbTransferResult> weight;
  UsbAsyncRequest read;
  read.endpoint = 0x82;
  read.data = line;
  ASSERT_TRUE(scale.handle->submit(read, [&](const UsbTransferResult& r) { weight = r; }).ok());
  clock.advance(499ms);
  scale.device->tick();
  EXPECT_FALSE(weight);
  clock.advance(1ms);
  scale.device->tick();
  ASSERT_TRUE(weight);
  // actual_length bounds the comparison, so the unused bytes of the 64-byte buffer are ignored.
  EXPECT_EQ(std::string(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(weight->actual_length)),
            "ST,GS,+0001.25kg\r\n");
}

TEST(FakeUsbScript, FaultyFilesAreNamedNotServed) {
  // Each case pairs an input with the exact error expected, which is prefixed by the JSON path of
  // the bad value. For example, 70000 exceeds the 16-bit range of a vendor ID (65535), and "abc"
  // has three hex digits, so it cannot form whole bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "\"devices\": not a list"},
      {R"({"devices": [{"vendorId": "0x1g"}]})", "devices[0].vendorId: not a number: 0x1g"},
      {R"({"devices": [{"vendorId": 70000}]})", "devices[0].vendorId: too large"},
      {R"({"devices": [{"configurations": [{"interfaces": [{"endpoints": [{"address": 0}]}]}]}]})",
       "devices[0].configurations[0].interfaces[0].endpoints[0].address: endpoint 0 is the control endpoint"},
      {R"({"devices": [{"control": [{"requestType": "0xa1", "hex": "abc"}]}]})",
       "devices[0].control[0].hex: odd number of digits"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_fake_usb_devices(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), error);
  }
  // Malformed JSON and a missing file must fail too, but their messages are not pinned.
  EXPECT_FALSE(parse_fake_usb_devices("{not json").ok());
  EXPECT_FALSE(load_fake_usb_devices("/nonexistent/devices.json").ok());
}

}  // namespace
}  // namespace mero::usb
