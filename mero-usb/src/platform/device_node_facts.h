// What Windows' device tree tells about USB devices and COM ports, and how it becomes the facts
// of the USB access and serial-port interfaces. The Windows layer reads the nodes (SetupAPI,
// CfgMgr32, the SERIALCOMM registry key); the rules that turn them into facts are here, plain
// and tested on recorded nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mero_usb/platform/serial_ports.h"
#include "mero_usb/platform/usb_access.h"

namespace mero::usb {

// One device node as the device tree reports it. Texts are UTF-8; a property the node lacks is
// absent.
struct DeviceNodeFacts {
  std::string instance_id;
  // What the device itself calls itself (its product string, as the bus read it).
  std::optional<std::string> bus_reported_description;
  // The manufacturer named by the node's driver package (Windows' own packages name
  // "Microsoft" or "(Standard ...)" rather than the device's maker).
  std::optional<std::string> manufacturer;
  std::optional<std::string> service;  // the bound driver's service name ("WinUSB", "usbser")
  std::vector<std::string> location_paths;
};

// A COM port: its name, its own node and the node's ancestors, nearest first (parent, then
// grandparent, ...), as far as they could be read.
struct ComPortNodes {
  std::string port_name;
  std::vector<DeviceNodeFacts> nodes;  // [0] is the port's node
};

// The port's facts: a port below a USB device (the port's node itself, an interface node of a
// composite device, or a node of a vendor bus driver such as FTDI's) is a USB port with that
// device's IDs, serial number and names; ACPI, PCI and multifunction ports are built-in ones;
// Bluetooth ports are Bluetooth ones.
SerialPortFacts serial_port_from_nodes(const ComPortNodes& port);

// The list of COM ports: every name that the SERIALCOMM key lists, with the facts of the port
// nodes of the same name (compared without regard to case); a port without a node is of unknown
// type, a port node missing from the key is listed too. Ordered by port number (COM2 before
// COM10), names that are not COM<number> last, by name.
std::vector<SerialPortFacts> merge_com_ports(const std::vector<std::string>& registry_names,
                                             const std::vector<SerialPortFacts>& node_ports);

// The manufacturer of a node's driver package, unless it names Windows' own packages instead of
// the device's maker.
std::optional<std::string> maker_from_driver_package(const std::optional<std::string>& manufacturer);

// A USB device node with the nodes of its interfaces (for a composite device).
struct UsbDeviceNode {
  DeviceNodeFacts node;
  std::vector<DeviceNodeFacts> interfaces;
};

// The node of the device that the access library lists with these IDs and hub ports: the node
// with the same IDs and the same ports; else, when the ports are unknown on either side, the
// only node with these IDs. Nothing when it cannot be told.
std::optional<std::size_t> match_usb_device_node(uint16_t vendor_id, uint16_t product_id,
                                                 std::span<const uint8_t> ports,
                                                 const std::vector<UsbDeviceNode>& nodes);

// Fills what the access library left out from the device's node: serial number, product and
// manufacturer names and the bound driver (a composite device's generic parent driver
// "usbccgp" gives way to the driver of its first interface that has one).
void add_device_node_facts(UsbDeviceFacts& facts, const UsbDeviceNode& device);

// Why the device cannot be opened for bridging, when its driver is known and is not one that
// gives programs the device (WinUSB, libusbK, libusb0, or the composite parent driver, whose
// interfaces are claimed one by one): printers (usbprint), HID, CDC (usbser), storage and vendor
// drivers keep the device to themselves. Nothing when it may be opened.
std::optional<std::string> winusb_open_refusal(const UsbDeviceNode& device);

}  // namespace mero::usb
