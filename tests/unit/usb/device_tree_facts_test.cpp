// The readers of Windows device-instance IDs and device-tree nodes, on IDs and properties as
// Windows 10 reports them for common till devices (FTDI and CH340 adapters, a composite Arduino
// CDC device, built-in and Bluetooth ports), and the same inventory ids from the bus texts of
// both systems.
#include <gtest/gtest.h>

#include "mero_usb/platform/device_instance_id.h"
#include "mero_usb/platform/device_node_facts.h"
#include "mero_usb/manager/usb_inventory.h"
#include "mero_usb/fakes/fake_usb_access.h"

namespace mero::usb {
namespace {

TEST(DeviceInstanceId, ReadsIdsInterfaceAndSerial) {
  struct Case {
    std::string text;
    std::string enumerator;
    std::optional<uint16_t> vid, pid;
    std::optional<uint8_t> interface_number;
    std::optional<std::string> serial;
  };
  const std::vector<Case> cases = {
      {"USB\\VID_0403&PID_6001\\A50285BI", "USB", 0x0403, 0x6001, std::nullopt, "A50285BI"},
      // One interface of a composite device: the instance part is Windows' own, never a serial.
      {"USB\\VID_2341&PID_0043&MI_00\\6&3A5E2B1&0&0000", "USB", 0x2341, 0x0043, 0, std::nullopt},
      {"USB\\VID_046D&PID_C52B&MI_02\\7&1B2C&0&0002", "USB", 0x046D, 0xC52B, 2, std::nullopt},
      // A device without a serial number: Windows makes up an instance part with '&'.
      {"USB\\VID_1A86&PID_7523\\5&2C3F5A1D&0&2", "USB", 0x1A86, 0x7523, std::nullopt, std::nullopt},
      {"usb\\vid_04b8&pid_0202\\ABC123", "USB", 0x04B8, 0x0202, std::nullopt, "ABC123"},
      // FTDI's bus driver: IDs joined by '+', the serial with a channel letter; not a USB node.
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "FTDIBUS", 0x0403, 0x6001, std::nullopt, std::nullopt},
      {"USB\\ROOT_HUB30\\4&2A8C3D5E&0&0", "USB", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"ACPI\\PNP0501\\1", "ACPI", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"USB\\VID_ZZZZ&PID_12345\\X", "USB", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto id = parse_device_instance_id(c.text);
    ASSERT_TRUE(id) << c.text;
    EXPECT_EQ(id->enumerator, c.enumerator) << c.text;
    EXPECT_EQ(id->vendor_id, c.vid) << c.text;
    EXPECT_EQ(id->product_id, c.pid) << c.text;
    EXPECT_EQ(id->interface_number, c.interface_number) << c.text;
    EXPECT_EQ(id->serial_number, c.serial) << c.text;
  }
  for (const std::string bad : {"", "USB", "USB\\VID_0403&PID_6001", "\\VID_0403\\X", "USB\\\\X", "USB\\A\\",
                                "USB\\A\\B\\C"}) {
    EXPECT_FALSE(parse_device_instance_id(bad)) << bad;
  }
}

TEST(DeviceInstanceId, HubPortsFromLocationPaths) {
  using Ports = std::vector<uint8_t>;
  EXPECT_EQ(usb_ports_from_location_paths({"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)"}), (Ports{2, 3}));
  EXPECT_EQ(usb_ports_from_location_paths({"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS05)",
                                           "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(5)"}),
            (Ports{5}));
  // An interface node's path goes on below the device; no root hub; a port out of range.
  EXPECT_EQ(usb_ports_from_location_paths({"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)#USBMI(0)"}), Ports{});
  EXPECT_EQ(usb_ports_from_location_paths({"PCIROOT(0)#PCI(1F02)"}), Ports{});
  EXPECT_EQ(usb_ports_from_location_paths({"PCIROOT(0)#USBROOT(0)#USB(300)"}), Ports{});
  EXPECT_EQ(usb_ports_from_location_paths({}), Ports{});
}

DeviceNodeFacts node(std::string id, std::optional<std::string> bus_desc = std::nullopt,
                     std::optional<std::string> mfg = std::nullopt, std::optional<std::string> service = std::nullopt) {
  return DeviceNodeFacts{std::move(id), std::move(bus_desc), std::move(mfg), std::move(service), {}};
}

TEST(ComPortNodes, UsbParentOfEachKindOfPort) {
  const auto root_hub = node("USB\\ROOT_HUB30\\4&2A8C3D5E&0&0", std::nullopt, "(Standard USB Host Controller)", "USBHUB3");

  // FTDI: the port node belongs to FTDI's bus driver; the USB device is its parent.
  const auto ftdi = serial_port_from_nodes(
      {"COM5",
       {node("FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", std::nullopt, "FTDI", "FTSER2K"),
        node("USB\\VID_0403&PID_6001\\A50285BI", "FT232R USB UART", "FTDI", "FTDIBUS"), root_hub}});
  EXPECT_EQ(ftdi.name, "COM5");
  EXPECT_EQ(ftdi.transport, SerialTransport::Usb);
  EXPECT_EQ((std::pair{ftdi.vendor_id, ftdi.product_id}), (std::pair<uint16_t, uint16_t>{0x0403, 0x6001}));
  EXPECT_EQ(ftdi.serial_number, "A50285BI");
  EXPECT_EQ(ftdi.product, "FT232R USB UART");
  EXPECT_EQ(ftdi.manufacturer, "FTDI");

  // A composite CDC device: the port is its interface node, the USB device the grandparent's
  // child; Windows' own driver packages name no maker.
  const auto arduino = serial_port_from_nodes(
      {"COM3",
       {node("USB\\VID_2341&PID_0043&MI_00\\6&3A5E2B1&0&0000", "Arduino Uno", "Microsoft", "usbser"),
        node("USB\\VID_2341&PID_0043\\75833353934351E0E1C1", "Arduino Uno ", "(Standard USB Host Controller)",
             "usbccgp"),
        root_hub}});
  EXPECT_EQ(arduino.transport, SerialTransport::Usb);
  EXPECT_EQ((std::pair{arduino.vendor_id, arduino.product_id}), (std::pair<uint16_t, uint16_t>{0x2341, 0x0043}));
  EXPECT_EQ(arduino.serial_number, "75833353934351E0E1C1");
  EXPECT_EQ(arduino.product, "Arduino Uno");
  EXPECT_EQ(arduino.manufacturer, std::nullopt);

  // A plain CDC or CH340 device is the port node itself; without a serial number.
  const auto ch340 = serial_port_from_nodes(
      {"COM4", {node("USB\\VID_1A86&PID_7523\\5&2C3F5A1D&0&2", "USB Serial", "wch.cn", "CH341SER_A64"), root_hub}});
  EXPECT_EQ(ch340.transport, SerialTransport::Usb);
  EXPECT_EQ(ch340.vendor_id, 0x1A86);
  EXPECT_EQ(ch340.serial_number, std::nullopt);
  EXPECT_EQ(ch340.manufacturer, "wch.cn");

  // The parents could not be read (CM_Get_Parent refused): the interface node still gives IDs.
  const auto lone_interface = serial_port_from_nodes(
      {"COM6", {node("USB\\VID_2341&PID_8036&MI_00\\6&1111&0&0000", "Leonardo", "Microsoft", "usbser")}});
  EXPECT_EQ(lone_interface.transport, SerialTransport::Usb);
  EXPECT_EQ((std::pair{lone_interface.vendor_id, lone_interface.product_id}),
            (std::pair<uint16_t, uint16_t>{0x2341, 0x8036}));
  EXPECT_EQ(lone_interface.serial_number, std::nullopt);
  EXPECT_EQ(lone_interface.product, "Leonardo");

  EXPECT_EQ(serial_port_from_nodes({"COM1", {node("ACPI\\PNP0501\\1", std::nullopt, "(Standard port types)")}}).transport,
            SerialTransport::Native);
  EXPECT_EQ(serial_port_from_nodes(
                {"COM8", {node("BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000\\7&1F2A&0&000000000000_0")}})
                .transport,
            SerialTransport::Bluetooth);
  EXPECT_EQ(serial_port_from_nodes({"COM9", {node("ROOT\\PORTS\\0000")}}).transport, SerialTransport::Unknown);
  EXPECT_EQ(serial_port_from_nodes({"COM9", {}}).transport, SerialTransport::Unknown);
}

SerialPortFacts usb_port(std::string name, uint16_t vid, uint16_t pid) {
  SerialPortFacts p;
  p.name = std::move(name);
  p.transport = SerialTransport::Usb;
  p.vendor_id = vid;
  p.product_id = pid;
  return p;
}

TEST(ComPortNodes, MergedWithTheSerialcommKeyInPortOrder) {
  SerialPortFacts native;
  native.name = "com10";
  native.transport = SerialTransport::Native;
  const auto ports =
      merge_com_ports({"COM10", "COM3", "COM1", "CNCA0", "COM3", ""}, {usb_port("COM3", 0x0403, 0x6001), native,
                                                                       usb_port("COM12", 0x1A86, 0x7523)});
  std::vector<std::pair<std::string, SerialTransport>> got;
  for (const auto& p : ports) got.emplace_back(p.name, p.transport);
  const std::vector<std::pair<std::string, SerialTransport>> want = {
      {"COM1", SerialTransport::Unknown}, {"COM3", SerialTransport::Usb},   {"com10", SerialTransport::Native},
      {"COM12", SerialTransport::Usb},    {"CNCA0", SerialTransport::Unknown}};
  EXPECT_EQ(got, want);

  // Only USB ports reach the inventory, numbered in this order.
  const auto inventory = build_usb_inventory({}, ports);
  ASSERT_EQ(inventory.size(), 2u);
  EXPECT_EQ(inventory[0].id, "ser-1");
  EXPECT_EQ(inventory[0].serial_port, "COM3");
  EXPECT_EQ(inventory[1].id, "ser-2");
  EXPECT_EQ(inventory[1].serial_port, "COM12");
}

UsbDeviceNode device_node(std::string id, std::vector<std::string> paths, std::optional<std::string> service,
                          std::vector<DeviceNodeFacts> interfaces = {}) {
  UsbDeviceNode n{node(std::move(id), std::nullopt, std::nullopt, std::move(service)), std::move(interfaces)};
  n.node.location_paths = std::move(paths);
  return n;
}

TEST(UsbDeviceNodes, MatchedByIdsAndHubPortsThenCompleted) {
  const std::vector<UsbDeviceNode> nodes = {
      device_node("USB\\VID_04B8&PID_0202\\5&1&0&3", {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)"}, "usbprint"),
      device_node("USB\\VID_04B8&PID_0202\\5&1&0&4", {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)"}, "WinUSB"),
      device_node("USB\\VID_046D&PID_C52B\\5&1&0&1", {}, "usbccgp",
                  {node("USB\\VID_046D&PID_C52B&MI_00\\6&2&0&0000", std::nullopt, std::nullopt, ""),
                   node("USB\\VID_046D&PID_C52B&MI_01\\6&2&0&0001", std::nullopt, std::nullopt, "HidUsb")}),
      device_node("USB\\VID_1A86&PID_7523&MI_00\\6&3&0&0000", {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(6)"}, "usbser"),
  };
  const std::vector<uint8_t> port3 = {3}, port4 = {4}, port9 = {9}, none = {};
  EXPECT_EQ(match_usb_device_node(0x04B8, 0x0202, port4, nodes), 1u);
  EXPECT_EQ(match_usb_device_node(0x04B8, 0x0202, port3, nodes), 0u);
  // Two printers of one model and unknown or other ports: which is which cannot be told.
  EXPECT_EQ(match_usb_device_node(0x04B8, 0x0202, none, nodes), std::nullopt);
  EXPECT_EQ(match_usb_device_node(0x04B8, 0x0202, port9, nodes), std::nullopt);
  // A single device of its IDs whose node has no location path.
  EXPECT_EQ(match_usb_device_node(0x046D, 0xC52B, port3, nodes), 2u);
  // Interface nodes are not devices.
  EXPECT_EQ(match_usb_device_node(0x1A86, 0x7523, std::vector<uint8_t>{6}, nodes), std::nullopt);

  // Driver of a composite device: its first interface with a driver.
  UsbDeviceFacts receiver;
  add_device_node_facts(receiver, nodes[2]);
  EXPECT_EQ(receiver.driver, "HidUsb");
  EXPECT_EQ(receiver.serial_number, std::nullopt);

  UsbDeviceNode ftdi = device_node("USB\\VID_0403&PID_6001\\A50285BI", {}, "FTDIBUS");
  ftdi.node.bus_reported_description = "FT232R USB UART";
  ftdi.node.manufacturer = "FTDI";
  UsbDeviceFacts adapter;
  add_device_node_facts(adapter, ftdi);
  EXPECT_EQ(adapter.serial_number, "A50285BI");
  EXPECT_EQ(adapter.product, "FT232R USB UART");
  EXPECT_EQ(adapter.manufacturer, "FTDI");
  EXPECT_EQ(adapter.driver, "FTDIBUS");
  EXPECT_EQ(winusb_open_refusal(nodes[0]),
            "the device's driver is usbprint, not WinUSB (assign WinUSB to the device to bridge it)");
  EXPECT_EQ(winusb_open_refusal(nodes[1]), std::nullopt);
  EXPECT_EQ(winusb_open_refusal(nodes[2]), std::nullopt);  // interfaces are claimed one by one
  EXPECT_EQ(winusb_open_refusal(device_node("USB\\VID_1234&PID_0001\\X", {}, std::nullopt)), std::nullopt);
  EXPECT_EQ(winusb_open_refusal(device_node("USB\\VID_1234&PID_0001\\X", {}, "libusbK")), std::nullopt);
  // What the device said itself is kept.
  UsbDeviceFacts told;
  told.product = "Own name";
  told.serial_number = "S1";
  add_device_node_facts(told, ftdi);
  EXPECT_EQ(told.product, "Own name");
  EXPECT_EQ(told.serial_number, "S1");
}

// The bus texts each system's access library gives go through the same naming code, so a device
// gets the same id on either system and find_usb_device finds it by that id.
TEST(UsbBusTexts, SameIdsFromWindowsAndLinuxBusTexts) {
  struct Case {
    const char* system;
    std::string bus_text;
    uint32_t address;
    std::string busid;
  };
  const std::vector<Case> cases = {
      {"linux", "1", 5, "1-5"},
      {"linux", "003", 0, "3-1"},
      {"windows", "2", 7, "2-7"},     // libusb numbers the host controllers on Windows too
      {"windows", "1", 5, "1-5.1"},   // the same place as the first one: a suffix
      {"windows", "USB\\ROOT_HUB30\\4&2A8C3D5E&0&0", 9, "1-9"},  // a root hub's instance ID
      {"windows", "PCIROOT(0)#PCI(1400)#USBROOT(0)", 2, "46-2"},  // no digits at the end: hashed
      {"linux", "usb4", 2, "4-2"},
  };
  FakeUsbAccess usb;
  std::vector<UsbDeviceFacts> devices;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    UsbDeviceFacts f;
    f.vendor_id = 0x1000;
    f.product_id = static_cast<uint16_t>(i);
    f.bus_text = cases[i].bus_text;
    f.address = cases[i].address;
    f.class_code = 0xFF;
    devices.push_back(f);
    usb.add(f);
  }
  const auto inventory = build_usb_inventory(devices, {});
  ASSERT_EQ(inventory.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(inventory[i].busid, cases[i].busid) << cases[i].system << " " << cases[i].bus_text;
    const auto found = find_usb_device(usb, cases[i].busid, std::nullopt);
    ASSERT_TRUE(found) << cases[i].busid;
    EXPECT_EQ((*found)->facts().product_id, i) << cases[i].busid;
  }
}

}  // namespace
}  // namespace mero::usb
