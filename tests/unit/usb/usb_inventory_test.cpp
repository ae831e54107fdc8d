// The inventory and the device lookup on the in-memory device set.
#include <gtest/gtest.h>

#include "mero_usb/manager/usb_inventory.h"
#include "mero_usb/manager/usb_naming.h"
#include "mero_usb/fakes/fake_serial_ports.h"
#include "mero_usb/fakes/fake_usb_access.h"

namespace mero::usb {
namespace {

// Builds device facts with bcd_device fixed at 0x0100, bus text "1" and vendor class 0xFF unless
// given; the tests below pass class 9 to mark a hub.
UsbDeviceFacts device(uint16_t vid, uint16_t pid, uint32_t address, std::string bus = "1", uint8_t cls = 0xFF) {
  UsbDeviceFacts f;
  f.vendor_id = vid;
  f.product_id = pid;
  f.address = address;
  f.bus_text = std::move(bus);
  f.class_code = cls;
  f.bcd_device = 0x0100;
  return f;
}

// A serial port reported over USB transport, carrying the given IDs and, when passed, a serial
// number.
SerialPortFacts usb_port(std::string name, uint16_t vid, uint16_t pid, std::optional<std::string> serial = std::nullopt) {
  SerialPortFacts p;
  p.name = std::move(name);
  p.transport = SerialTransport::Usb;
  p.vendor_id = vid;
  p.product_id = pid;
  p.serial_number = std::move(serial);
  return p;
}

// Keeps the busids in list order, so a comparison checks both which entries appear and in what
// order.
std::vector<std::string> busids(const std::vector<UsbDeviceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.busid);
  return out;
}

// Worked cases: surrounding spaces and a leading plus are accepted (" +12\t" gives 12), leading
// zeros drop ("00042" gives 42), text with a prefix uses its trailing digits ("... bus 3" gives
// 3), and a result of 0 becomes 1, both for "0" and for trailing digits 0. Text with no usable
// number, empty or a lone "+" included, takes the fallback noted on the "abc" case.
TEST(UsbNaming, BusNumbers) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"7", 7},
      {" +12\t", 12},
      {"0", 1},
      {"USB\\ROOT_HUB30\\4&1a2b3c&0&0", 1},  // trailing 0
      {"PCI\\VEN_8086 bus 3", 3},
      {"00042", 42},
      {"abc", 20},                           // (hash mod 99) + 1
      {"99999999999", 38},                   // too big as a number and as trailing digits
      {"", 2},
      {"+", 75},
  };
  // The streamed text names the case that failed.
  for (const auto& [text, bus] : cases) EXPECT_EQ(bus_number_from_text(text), bus) << text;
}

// A device of class 0 takes its name from its first interface class (0x03 here); with no
// interfaces, or a first interface of class 0, it is "Composite". Unknown classes print as
// lowercase hex.
TEST(UsbNaming, ClassNamesAndSpeeds) {
  const std::vector<uint8_t> hid_first = {0x03, 0x08};
  EXPECT_EQ(usb_class_name(0x00, hid_first), "HID / Input");
  EXPECT_EQ(usb_class_name(0x00, {}), "Composite");
  EXPECT_EQ(usb_class_name(0x00, std::vector<uint8_t>{0x00}), "Composite");
  EXPECT_EQ(usb_class_name(0xE0), "Class 0xe0");
  EXPECT_EQ(usb_class_name(0x0A), "CDC Serial");
  EXPECT_EQ(usb_class_name(0xEF, hid_first), "Composite");  // only class 0 defers to interfaces
  EXPECT_EQ(usb_class_name(0xFF), "Vendor / ADB");
  EXPECT_EQ(usb_class_name(0x07), "Printer");

  // Each speed has a text and a numeric code; Unknown shares code 2 and reads "Full/Unknown".
  EXPECT_STREQ(usb_speed_text(UsbSpeed::Low).text, "1.5 Mbps (Low)");
  EXPECT_EQ(usb_speed_text(UsbSpeed::Super).code, 5u);
  EXPECT_EQ(usb_speed_text(UsbSpeed::SuperPlus).code, 6u);
  EXPECT_STREQ(usb_speed_text(UsbSpeed::Unknown).text, "Full/Unknown");
  EXPECT_EQ(usb_speed_text(UsbSpeed::Unknown).code, 2u);
}

// Three devices share address 3 on bus 1, one of them a hub (class 9). The hub gets no entry and
// uses up no suffix, so the fourth device becomes "1-3.2". Address 1 and address 0 both give
// "1-1", since address 0 is written as 1, so the second becomes "1-1.1". Bus text "usb-bus-7"
// yields bus 7 from its trailing digits.
TEST(UsbInventory, BusidsGetNumberedSuffixesAndHubsAreSkipped) {
  const std::vector<UsbDeviceFacts> devices = {
      device(1, 1, 3),         device(2, 2, 3),       device(3, 3, 3, "1", 9) /* hub */, device(4, 4, 3),
      device(5, 5, 1),         device(6, 6, 0),       device(7, 7, 5, "usb-bus-7"),
  };
  // No serial ports are given, so no "ser-" entries appear.
  const auto list = build_usb_inventory(devices, {});
  EXPECT_EQ(busids(list), (std::vector<std::string>{"1-3", "1-3.1", "1-3.2", "1-1", "1-1.1", "7-5"}));
  for (const auto& d : list) {
    // For USB entries the id is the busid itself.
    EXPECT_EQ(d.id, d.busid);
    EXPECT_FALSE(d.is_hub);
  }
  // list[4] is the device at address 0, shown as "1-1.1".
  EXPECT_EQ(list[4].addr, 0u);  // the address as reported, even when the busid uses 1
}

// A device with no names gets "VID <vid>" and "USB Device <vid>:<pid>". One with only a maker gets
// the trimmed maker as vendor and a product made from the maker and both IDs.
TEST(UsbInventory, NamesAndModes) {
  UsbDeviceFacts bare = device(0x1a86, 0x7523, 2);
  UsbDeviceFacts maker_only = device(0x1a86, 0x7524, 3);
  // The trailing U+3000 wide space is trimmed as well, so trimming is not limited to ASCII
  // whitespace, and a product of only spaces and tabs counts as no product.
  maker_only.manufacturer = "  Acme\u3000";
  maker_only.product = " \t ";
  UsbDeviceFacts named = device(0x046d, 0xc52b, 4, "1", 0x00);
  named.manufacturer = "Logitech";
  named.product = " Unifying Receiver ";
  named.serial_number = " 12AB ";
  named.driver = "usbhid";
  named.speed = UsbSpeed::Full;
  // The second interface has class 0x0A, which is what adds the serial mode for this device.
  named.interfaces = {{0, 0x03, 1, 1}, {1, 0x0A, 0, 0}};

  const auto list = build_usb_inventory({bare, maker_only, named}, {});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].vendor, "VID 1a86");
  EXPECT_EQ(list[0].product, "USB Device 1a86:7523");
  // With no serial class and no claimed port only "usbip" and "raw" remain; modes always keep the
  // order usbip, serial, raw.
  EXPECT_EQ(list[0].modes, (std::vector<std::string>{"usbip", "raw"}));
  EXPECT_FALSE(list[0].serial_port.has_value());
  EXPECT_FALSE(list[0].driver.has_value());
  EXPECT_EQ(list[1].vendor, "Acme");
  EXPECT_EQ(list[1].product, "Acme USB Device (1a86:7524)");

  const UsbDeviceInfo& n = list[2];
  EXPECT_EQ(n.vendor, "Logitech");
  EXPECT_EQ(n.product, "Unifying Receiver");
  EXPECT_EQ(n.serial, "12AB");
  EXPECT_EQ(n.vid, "046d");
  EXPECT_EQ(n.pid, "c52b");
  // The device class is 0, so the name comes from the first interface, class 0x03.
  EXPECT_EQ(n.class_name, "HID / Input");
  EXPECT_EQ(n.speed, "12 Mbps (Full)");
  EXPECT_EQ(n.driver, "usbhid");
  EXPECT_EQ(n.modes, (std::vector<std::string>{"usbip", "serial", "raw"}));  // a 0x0A interface
  ASSERT_EQ(n.interfaces.size(), 2u);
  EXPECT_EQ(n.interfaces[1].class_name, "CDC Serial");
  // The interface facts list no endpoints, so both bulk flags stay false.
  EXPECT_FALSE(n.interfaces[0].has_bulk_in || n.interfaces[0].has_bulk_out);

  // A device-level class 0x02 also brings the serial mode, without any interface.
  const auto cdc = build_usb_inventory({device(1, 2, 3, "1", 0x02)}, {});
  EXPECT_EQ(cdc[0].modes, (std::vector<std::string>{"usbip", "serial", "raw"}));
}

// The Bluetooth port is never matched. COM3 and COM4 carry the same IDs and go to the two adapters
// in device order. The device with serial "CP-2" passes over COM7 ("CP-1") and takes COM8.
TEST(UsbInventory, SerialPortsAreClaimedInOrderAndMatchedBySerial) {
  UsbDeviceFacts adapter_a = device(0x0403, 0x6001, 2);
  UsbDeviceFacts adapter_b = device(0x0403, 0x6001, 3);
  UsbDeviceFacts with_serial = device(0x10c4, 0xea60, 4);
  with_serial.serial_number = "CP-2";
  SerialPortFacts bluetooth;
  bluetooth.name = "/dev/rfcomm0";
  bluetooth.transport = SerialTransport::Bluetooth;

  const std::vector<SerialPortFacts> ports = {
      bluetooth,
      usb_port("COM3", 0x0403, 0x6001),
      usb_port("COM4", 0x0403, 0x6001),
      usb_port("COM7", 0x10c4, 0xea60, "CP-1"),  // another adapter's serial: not this device
      usb_port("COM8", 0x10c4, 0xea60, "CP-2"),
  };
  const auto list = build_usb_inventory({adapter_a, adapter_b, with_serial}, ports);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].serial_port, "COM3");
  EXPECT_EQ(list[1].serial_port, "COM4");
  EXPECT_EQ(list[2].serial_port, "COM8");
  // A claimed port alone adds the serial mode, with no serial class on the device.
  EXPECT_EQ(list[0].modes, (std::vector<std::string>{"usbip", "serial", "raw"}));

  // COM7 was not claimed: a serial-only entry numbered by its place among the USB ports.
  const UsbDeviceInfo& s = list[3];
  // The number is COM7's 1-based place among USB ports only (COM3 is 1, COM4 is 2, COM7 is 3),
  // since the Bluetooth port is not counted; addr repeats it and bus is fixed at 9.
  EXPECT_EQ(s.id, "ser-3");
  EXPECT_EQ(s.busid, "ser-3");
  EXPECT_EQ(s.bus, 9u);
  EXPECT_EQ(s.addr, 3u);
  EXPECT_EQ(s.vid, "10c4");
  EXPECT_EQ(s.vid_u16, 0x10c4);
  // A serial-only entry gets fixed texts: vendor "USB Serial", a product wrapping the port name,
  // class 2 "CDC Serial", speed "Serial" with code 2, and only the serial mode.
  EXPECT_EQ(s.vendor, "USB Serial");
  EXPECT_EQ(s.product, "Serial Port (COM7)");
  EXPECT_EQ(s.serial, "CP-1");
  EXPECT_EQ(s.bcd_device, 0x0100);
  EXPECT_EQ(s.class_code, 2);
  EXPECT_EQ(s.class_name, "CDC Serial");
  EXPECT_EQ(s.speed, "Serial");
  EXPECT_EQ(s.speed_code, 2u);
  EXPECT_EQ(s.serial_port, "COM7");
  EXPECT_FALSE(s.driver.has_value());
  EXPECT_EQ(s.modes, (std::vector<std::string>{"serial"}));
  EXPECT_TRUE(s.interfaces.empty());

  // A port without a serial matches a device with one, and the other way round.
  UsbDeviceFacts serial_device = device(0x0403, 0x6001, 2);
  serial_device.serial_number = "FT1";
  // A port without a serial matches a device that has one, and a device without one matches port
  // "FT9"; only two serials that differ keep a pair apart.
  const auto loose = build_usb_inventory({serial_device, device(0x0403, 0x6001, 3)},
                                         {usb_port("COM3", 0x0403, 0x6001), usb_port("COM4", 0x0403, 0x6001, "FT9")});
  EXPECT_EQ(loose[0].serial_port, "COM3");
  EXPECT_EQ(loose[1].serial_port, "COM4");
}

// COM3 is claimed by the device, so the named port, second among USB ports, becomes "ser-2". Its
// port names come through untrimmed, unlike device names.
TEST(UsbInventory, SerialOnlyEntriesKeepTheirNumbersAndNames) {
  SerialPortFacts named = usb_port("COM9", 0x2341, 0x0043, "A1");
  named.manufacturer = " Arduino ";  // taken as is
  named.product = "Uno";
  const auto list = build_usb_inventory({device(0x0403, 0x6001, 2)},
                                        {usb_port("COM3", 0x0403, 0x6001), named});
  ASSERT_EQ(busids(list), (std::vector<std::string>{"1-2", "ser-2"}));
  EXPECT_EQ(list[1].vendor, " Arduino ");
  EXPECT_EQ(list[1].product, "Uno");
  EXPECT_EQ(list[1].serial, "A1");
}

// USB entries come first, then serial-only ones; a failed listing on either side removes only that
// side's entries.
TEST(UsbInventory, ListingFailuresLeaveTheOtherHalf) {
  FakeUsbAccess usb;
  FakeSerialPorts serial;
  usb.add(device(0x046d, 0xc077, 5));
  serial.set_ports({usb_port("/dev/ttyACM0", 0x2341, 0x0043)});

  EXPECT_EQ(busids(list_usb_devices(usb, serial)), (std::vector<std::string>{"1-5", "ser-1"}));
  // fail_listing makes the fake's next listings fail with this error; nullopt clears it.
  usb.fail_listing(UsbError{UsbErrorKind::Access, "Access denied"});
  EXPECT_EQ(busids(list_usb_devices(usb, serial)), (std::vector<std::string>{"ser-1"}));
  usb.fail_listing(std::nullopt);
  serial.fail_listing("no ports");
  EXPECT_EQ(busids(list_usb_devices(usb, serial)), (std::vector<std::string>{"1-5"}));
}

// Four devices at address 3 on bus 1, one a hub, so the busids are 1-3, 1-3.1 and 1-3.2 as in the
// inventory.
TEST(UsbInventory, FindReproducesBusidsThenFallsBackToIds) {
  FakeUsbAccess usb;
  auto first = usb.add(device(0x1111, 0x0001, 3));
  usb.add(device(0x2222, 0x0002, 3, "1", 9));  // hub: no busid, never found
  auto second = usb.add(device(0x1A86, 0x7523, 3));
  auto third = usb.add(device(0x3333, 0x0003, 3));

  struct Case {
    std::string id;
    std::optional<std::string> vid_pid;
    std::shared_ptr<FakeUsbDevice> expected;
  };
  const std::vector<Case> cases = {
      {"1-3", std::nullopt, first},
      {"1-3.1", std::nullopt, second},
      {"1-3.2", "1111:0001", third},      // the busid wins over the IDs
      {"9-9", "1A86:7523", second},       // IDs compared ignoring case
      {"9-9", "2222:0002", nullptr},      // hubs are never results
      {"ser-1", std::nullopt, nullptr},   // serial-only ids never match here
      {"1-3.3", "1a86-7523", nullptr},
  };
  for (const auto& c : cases) {
    // The id is matched first by rebuilding the busids; only when none matches are the vendor and
    // product IDs used. "9-9" matches no busid, and in the last case "1a86-7523" uses '-' rather
    // than ':', so nothing is found.
    auto found = find_usb_device(usb, c.id, c.vid_pid);
    if (c.expected) {
      ASSERT_TRUE(found.has_value()) << c.id;
      // The result must be the same fake device object, not just an equal one.
      EXPECT_EQ(found->get(), c.expected.get()) << c.id;
    } else {
      EXPECT_FALSE(found.has_value()) << c.id;
    }
  }
}

}  // namespace
}  // namespace mero::usb
