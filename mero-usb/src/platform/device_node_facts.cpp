/*
 * Turns Windows device-node facts into the serial-port and USB-device facts the inventory uses.
 * For a COM port, its chain of nodes is searched for the USB device above it, which supplies the
 * transport, IDs, serial number and names. Those node-derived ports are then merged with the
 * registry's port names and ordered by COM number. A USB device is tied to its node by IDs and hub
 * ports, and that node fills the device's missing strings and driver or gives a refusal text.
 * Manufacturer texts from driver packages all pass one filter.
 */
#include "mero_usb/platform/device_node_facts.h"

#include <algorithm>
#include <map>

#include "mero_usb/platform/device_instance_id.h"
#include "util/utf8.h"

namespace mero::usb {
namespace {

// Lower-cases only ASCII letters, so other bytes, UTF-8 included, stay unchanged.
std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Text that is empty after trimming counts as absent, so whitespace-only values never reach the
// facts.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(trim_unicode(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// "COM12" -> 12.
std::optional<uint32_t> com_number(const std::string& name) {
  // Needs "com" in any case followed by at least one character, all digits, within 32 bits. "com3"
  // gives 3, while "COM" and "COM3A" give nothing.
  if (name.size() < 4 || lower(name.substr(0, 3)) != "com") return std::nullopt;
  uint64_t value = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(name[i] - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Only these enumerators have a known transport. Every other enumerator, USB ones included, gives
// Unknown, because USB is decided from IDs before this is reached.
SerialTransport transport_of_enumerator(const std::string& enumerator) {
  if (enumerator == "ACPI" || enumerator == "PCI" || enumerator == "MF") return SerialTransport::Native;
  if (enumerator == "BTHENUM" || enumerator == "BTHMODEM") return SerialTransport::Bluetooth;
  return SerialTransport::Unknown;
}

}  // namespace

std::optional<std::string> maker_from_driver_package(const std::optional<std::string>& manufacturer) {
  auto text = non_empty(manufacturer);
  if (!text) return std::nullopt;
  // Drops text that starts with '(' or is "microsoft" in any ASCII case.
  if (text->front() == '(' || lower(*text) == "microsoft") return std::nullopt;
  return text;
}

SerialPortFacts serial_port_from_nodes(const ComPortNodes& port) {
  SerialPortFacts facts;
  facts.name = port.port_name;
  facts.transport = SerialTransport::Unknown;

  const DeviceNodeFacts* usb_device = nullptr;
  std::optional<DeviceInstanceId> usb_id;
  std::optional<DeviceInstanceId> nearest_with_ids;  // an interface or vendor bus node
  // The loop stops at the first whole USB device node. Until then it remembers the first node that
  // has both IDs, such as an MI_ interface or a vendor bus node, so the port can still be tied to
  // IDs when no device node parses.
  for (const auto& node : port.nodes) {
    auto id = parse_device_instance_id(node.instance_id);
    if (!id) continue;
    if (id->is_usb_device()) {
      usb_device = &node;
      usb_id = std::move(id);
      break;
    }
    if (!nearest_with_ids && id->vendor_id && id->product_id) nearest_with_ids = std::move(id);
  }
  if (usb_id) {
    facts.transport = SerialTransport::Usb;
    facts.vendor_id = *usb_id->vendor_id;
    facts.product_id = *usb_id->product_id;
    facts.serial_number = usb_id->serial_number;
    // Product comes only from the bus-reported description. The manufacturer falls back to the
    // first node's when the device node's value is filtered out.
    facts.product = non_empty(usb_device->bus_reported_description);
    facts.manufacturer = maker_from_driver_package(usb_device->manufacturer);
    if (!facts.manufacturer && !port.nodes.empty()) {
      facts.manufacturer = maker_from_driver_package(port.nodes.front().manufacturer);
    }
    return facts;
  }
  if (nearest_with_ids) {
    // The USB device above could not be read: its IDs still tell the port apart.
    facts.transport = SerialTransport::Usb;
    facts.vendor_id = *nearest_with_ids->vendor_id;
    facts.product_id = *nearest_with_ids->product_id;
    // No serial number is set here, since only a whole device node's instance part carries one.
    if (!port.nodes.empty()) {
      facts.product = non_empty(port.nodes.front().bus_reported_description);
      facts.manufacturer = maker_from_driver_package(port.nodes.front().manufacturer);
    }
    return facts;
  }
  // With no IDs anywhere, the first node's enumerator alone decides the transport.
  if (!port.nodes.empty()) {
    if (auto id = parse_device_instance_id(port.nodes.front().instance_id)) {
      facts.transport = transport_of_enumerator(id->enumerator);
    }
  }
  return facts;
}

// Names are compared in lower case, so "COM3" and "com3" are one port. Among registry names the
// first spelling stays. Node-derived ports then replace or add entries, so their facts win over a
// bare registry name.
std::vector<SerialPortFacts> merge_com_ports(const std::vector<std::string>& registry_names,
                                             const std::vector<SerialPortFacts>& node_ports) {
  std::map<std::string, SerialPortFacts> by_name;  // keyed by the lower-cased name
  for (const auto& name : registry_names) {
    const std::string key = lower(name);
    if (name.empty() || by_name.count(key) != 0) continue;
    SerialPortFacts facts;
    facts.name = name;
    by_name.emplace(key, std::move(facts));
  }
  for (const auto& port : node_ports) {
    if (port.name.empty()) continue;
    by_name.insert_or_assign(lower(port.name), port);
  }

  std::vector<SerialPortFacts> out;
  for (auto& [key, facts] : by_name) out.push_back(std::move(facts));
  // Numbered COM names come first by number, so COM2 comes before COM10. The rest follow by
  // lower-case name, and ties keep the map's order.
  std::stable_sort(out.begin(), out.end(), [](const SerialPortFacts& a, const SerialPortFacts& b) {
    const auto na = com_number(a.name);
    const auto nb = com_number(b.name);
    if (na && nb) return *na < *nb;
    if (na || nb) return na.has_value();
    return lower(a.name) < lower(b.name);
  });
  return out;
}

// Collects the whole-device nodes with the wanted IDs and returns the first whose hub-port path
// equals ports. With two identical devices and no ports, nothing is returned.
std::optional<std::size_t> match_usb_device_node(uint16_t vendor_id, uint16_t product_id,
                                                 std::span<const uint8_t> ports,
                                                 const std::vector<UsbDeviceNode>& nodes) {
  std::vector<std::size_t> same_ids;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto id = parse_device_instance_id(nodes[i].node.instance_id);
    if (!id || !id->is_usb_device() || *id->vendor_id != vendor_id || *id->product_id != product_id) continue;
    same_ids.push_back(i);
  }
  if (!ports.empty()) {
    for (const std::size_t i : same_ids) {
      const auto node_ports = usb_ports_from_location_paths(nodes[i].node.location_paths);
      if (std::equal(node_ports.begin(), node_ports.end(), ports.begin(), ports.end())) return i;
    }
  }
  // Only when the ports cannot tell: one device of these IDs is that device.
  if (same_ids.size() == 1) {
    const auto node_ports = usb_ports_from_location_paths(nodes[same_ids.front()].node.location_paths);
    if (ports.empty() || node_ports.empty()) return same_ids.front();
  }
  return std::nullopt;
}

// Fills only fields that are still empty, so facts already read from the device keep priority.
void add_device_node_facts(UsbDeviceFacts& facts, const UsbDeviceNode& device) {
  const auto id = parse_device_instance_id(device.node.instance_id);
  if (!facts.serial_number && id) facts.serial_number = id->serial_number;
  if (!facts.product) facts.product = non_empty(device.node.bus_reported_description);
  if (!facts.manufacturer) facts.manufacturer = maker_from_driver_package(device.node.manufacturer);
  if (!facts.driver) {
    auto service = non_empty(device.node.service);
    // For the composite parent service usbccgp, the first interface that names a service gives the
    // driver instead. If no interface names one, usbccgp stays.
    if (service && lower(*service) == "usbccgp") {
      for (const auto& itf : device.interfaces) {
        if (auto s = non_empty(itf.service)) {
          service = s;
          break;
        }
      }
    }
    facts.driver = service;
  }
}

// No refusal when the node names no service or one of the four listed services. Any other service
// gives a message that names it as written.
std::optional<std::string> winusb_open_refusal(const UsbDeviceNode& device) {
  const auto service = non_empty(device.node.service);
  if (!service) return std::nullopt;
  const std::string name = lower(*service);
  if (name == "winusb" || name == "libusbk" || name == "libusb0" || name == "usbccgp") return std::nullopt;
  return "the device's driver is " + *service + ", not WinUSB (assign WinUSB to the device to bridge it)";
}

}  // namespace mero::usb
