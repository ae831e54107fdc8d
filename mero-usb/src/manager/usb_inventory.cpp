/*
 * Builds the list of USB devices and USB-attached COM ports, and finds a device again from the
 * identifiers that list hands out. Serial ports that are not USB are dropped. Each non-hub device
 * becomes an entry whose busid comes from a BusidAllocator, and it may claim one matching port.
 * Ports that no device claimed follow as serial-only entries. find_usb_device runs a fresh
 * allocator over the device listing in the same way, so its busids match the inventory's when the
 * listing has the same non-hub devices in the same order.
 */
#include "mero_usb/manager/usb_inventory.h"

#include "mero_usb/manager/agent_usb_access.h"

#include <fmt/format.h>

#include <set>

#include "mero_usb/manager/usb_naming.h"
#include "util/utf8.h"

namespace mero::usb {
namespace {

// Devices of this class get no entry and use up no busid, both in the inventory and in the lookup.
constexpr uint8_t HUB_CLASS = 9;

// Hands out busids in listing order: "{bus}-{addr}", then "{bus}-{addr}.1", ".2", ... for
// devices that would repeat one already given.
class BusidAllocator {
 public:
  struct Place {
    uint32_t bus;
    std::string busid;
  };

  // Address 0 is written as 1. A busid that was already given gets suffixes .1, .2, ... until one
  // is free. For example, devices on bus 3 at addresses 0 and 1 both start as "3-1": the first
  // keeps it and the second gets "3-1.1". Each result is recorded, so the order of the calls
  // decides which device gets which busid.
  Place next(const UsbDeviceFacts& device) {
    const uint32_t bus = bus_number_from_text(device.bus_text);
    const uint32_t address = device.address == 0 ? 1 : device.address;
    std::string busid = fmt::format("{}-{}", bus, address);
    for (uint32_t k = 1; used_.count(busid) != 0; ++k) busid = fmt::format("{}-{}.{}", bus, address, k);
    used_.insert(busid);
    return {bus, std::move(busid)};
  }

 private:
  std::set<std::string> used_;
};

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(trim_unicode(*text)) : std::string();
}

struct KeptPort {
  const SerialPortFacts* facts;
  uint32_t number;  // 1-based place among the kept ports
  // Once set, no other device can take the port and no serial-only entry is made for it.
  bool claimed = false;
};

UsbDeviceInfo device_entry(const UsbDeviceFacts& device, const BusidAllocator::Place& place,
                           std::vector<KeptPort>& ports) {
  UsbDeviceInfo info;
  info.vid = hex4(device.vendor_id);
  info.pid = hex4(device.product_id);
  info.vid_u16 = device.vendor_id;
  info.pid_u16 = device.product_id;
  info.bus = place.bus;
  info.addr = device.address;
  info.busid = place.busid;
  // id is the busid, which is what find_usb_device compares device_id with.
  info.id = place.busid;

  const std::string manufacturer = trimmed(device.manufacturer);
  const std::string product = trimmed(device.product);
  const std::string serial = trimmed(device.serial_number);

  std::vector<uint8_t> interface_classes;
  bool serial_interface = false;
  for (const auto& i : device.interfaces) {
    info.interfaces.push_back(UsbInterfaceSummary{i.number, i.class_code, i.subclass_code, i.protocol_code,
                                                  usb_class_name(i.class_code), false, false});
    interface_classes.push_back(i.class_code);
    // Classes 0x02 and 0x0A, which usb_class_name calls "CDC Serial", mark the device as able to
    // offer serial mode.
    if (i.class_code == 0x02 || i.class_code == 0x0A) serial_interface = true;
  }
  info.class_name = usb_class_name(device.class_code, interface_classes);

  const SpeedText speed = usb_speed_text(device.speed);
  info.speed = speed.text;
  info.speed_code = speed.code;

  for (auto& port : ports) {
    const SerialPortFacts& p = *port.facts;
    // A device takes the first unclaimed port with the same vendor and product IDs. It skips the
    // port only when both have serial numbers and they differ. For example, with two identical
    // adapters with serials A and B, device B skips port A and takes port B.
    if (port.claimed || p.vendor_id != device.vendor_id || p.product_id != device.product_id) continue;
    const std::string port_serial = p.serial_number.value_or("");
    if (!port_serial.empty() && !serial.empty() && port_serial != serial) continue;
    port.claimed = true;
    info.serial_port = p.name;
    break;
  }

  // Every device entry offers usbip and raw, and offers serial between them when the device class
  // is 0x02, a port was claimed, or an interface has a serial class.
  info.modes.push_back("usbip");
  if (device.class_code == 0x02 || info.serial_port || serial_interface) info.modes.push_back("serial");
  info.modes.push_back("raw");

  // With no manufacturer, vendor becomes "VID 0403", and product becomes "USB Device 0403:6001"
  // unless a product string exists.
  info.vendor = manufacturer.empty() ? "VID " + info.vid : manufacturer;
  if (!product.empty()) {
    info.product = product;
  } else if (!manufacturer.empty()) {
    info.product = fmt::format("{} USB Device ({}:{})", info.vendor, info.vid, info.pid);
  } else {
    info.product = fmt::format("USB Device {}:{}", info.vid, info.pid);
  }
  info.serial = serial;
  info.bcd_device = device.bcd_device;
  info.class_code = device.class_code;
  info.subclass_code = device.subclass_code;
  info.protocol_code = device.protocol_code;
  info.driver = device.driver;
  info.is_hub = false;
  return info;
}

// Entry for a USB COM port that no device claimed. "ser-N" uses the port's 1-based place among USB
// ports, so it cannot equal a "bus-addr" busid. The other descriptor fields are fixed values, and
// only serial mode is offered.
UsbDeviceInfo serial_only_entry(const KeptPort& port) {
  const SerialPortFacts& p = *port.facts;
  UsbDeviceInfo info;
  info.busid = fmt::format("ser-{}", port.number);
  info.id = info.busid;
  info.bus = 9;
  info.addr = port.number;
  info.vid = hex4(p.vendor_id);
  info.pid = hex4(p.product_id);
  info.vid_u16 = p.vendor_id;
  info.pid_u16 = p.product_id;
  // An empty name counts as none, so that the display names are never empty.
  info.vendor = p.manufacturer && !p.manufacturer->empty() ? *p.manufacturer : "USB Serial";
  info.product = p.product && !p.product->empty() ? *p.product : fmt::format("Serial Port ({})", p.name);
  info.serial = p.serial_number.value_or("");
  info.bcd_device = 0x0100;
  info.class_code = 2;
  info.subclass_code = 0;
  info.protocol_code = 0;
  info.class_name = "CDC Serial";
  info.speed = "Serial";
  info.speed_code = 2;
  info.is_hub = false;
  info.serial_port = p.name;
  info.driver = std::nullopt;
  info.modes = {"serial"};
  return info;
}

}  // namespace

std::vector<UsbDeviceInfo> build_usb_inventory(const std::vector<UsbDeviceFacts>& devices,
                                               const std::vector<SerialPortFacts>& ports) {
  // Ports are numbered before any device claims one. With USB ports COM3 and COM5 where COM3 is
  // claimed, COM5 still becomes "ser-2".
  std::vector<KeptPort> kept;
  for (const auto& p : ports) {
    if (p.transport != SerialTransport::Usb) continue;
    kept.push_back(KeptPort{&p, static_cast<uint32_t>(kept.size() + 1)});
  }

  std::vector<UsbDeviceInfo> out;
  BusidAllocator busids;
  for (const auto& device : devices) {
    if (device.class_code == HUB_CLASS) continue;
    out.push_back(device_entry(device, busids.next(device), kept));
  }
  for (const auto& port : kept) {
    if (!port.claimed) out.push_back(serial_only_entry(port));
  }
  return out;
}

// A failed listing leaves its vector empty, so the result then holds only entries of the other
// kind.
std::vector<UsbDeviceInfo> list_usb_devices(UsbAccess& usb, SerialPorts& serial) {
  std::vector<SerialPortFacts> ports;
  if (auto listed = serial.list_ports()) ports = std::move(listed).value();

  std::vector<UsbDeviceFacts> devices;
  if (auto listed = usb.list_devices()) {
    for (const auto& d : *listed) devices.push_back(d->facts());
  }
  return build_usb_inventory(devices, ports);
}

std::vector<UsbDeviceInfo> list_usb_devices() { return list_usb_devices(agent_usb_access(), system_serial_ports()); }

std::optional<UsbDeviceRef> find_usb_device(UsbAccess& usb, const std::string& device_id,
                                            const std::optional<std::string>& vid_pid) {
  auto listed = usb.list_devices();
  if (!listed) return std::nullopt;

  BusidAllocator busids;
  for (const auto& d : *listed) {
    if (d->facts().class_code == HUB_CLASS) continue;
    if (busids.next(d->facts()).busid == device_id) return d;
  }
  if (!vid_pid) return std::nullopt;

  // Only ASCII letters are lowered, to match hex4's lower-case output. For example, "046D:C52B"
  // finds vendor 0x046d, product 0xc52b.
  std::string wanted = *vid_pid;
  for (auto& c : wanted) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& d : *listed) {
    const UsbDeviceFacts& f = d->facts();
    if (f.class_code == HUB_CLASS) continue;
    if (hex4(f.vendor_id) + ":" + hex4(f.product_id) == wanted) return d;
  }
  return std::nullopt;
}

std::optional<UsbDeviceRef> find_usb_device(const std::string& device_id, const std::optional<std::string>& vid_pid) {
  return find_usb_device(agent_usb_access(), device_id, vid_pid);
}

}  // namespace mero::usb
