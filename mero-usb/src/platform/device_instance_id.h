// Windows names every device node by a device-instance ID, "USB\VID_0403&PID_6001\A50285BI":
// the enumerator (the bus driver that found it), the device part and the instance part. These
// readers take the USB facts out of such IDs and out of the node's location paths; they are plain
// text work, shared by the Windows device listings and tested on recorded IDs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mero::usb {

struct DeviceInstanceId {
  std::string enumerator;  // "USB", "FTDIBUS", "ACPI", "BTHENUM", ... (upper case)
  std::string device;      // "VID_0403&PID_6001", "VID_2341&PID_0043&MI_00", "PNP0501"
  std::string instance;    // "A50285BI", "6&3A5E2B1&0&0000"
  std::optional<uint16_t> vendor_id;
  std::optional<uint16_t> product_id;
  std::optional<uint8_t> interface_number;  // MI_xx: one interface of a composite device
  // The device's serial number: the instance part of a USB device node (not an interface) that
  // has one. Windows makes up an instance part with '&' in it for a device without a serial.
  std::optional<std::string> serial_number;

  // A USB device itself (enumerator USB, both IDs, not one interface of it).
  bool is_usb_device() const {
    return enumerator == "USB" && vendor_id && product_id && !interface_number;
  }
};

// Nothing for text that is not "ENUMERATOR\DEVICE\INSTANCE" (root hubs and other nodes without
// IDs parse, with the IDs left out).
std::optional<DeviceInstanceId> parse_device_instance_id(std::string_view text);

// The hub ports from the root hub down to a USB device, from its location paths (a list such
// as "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)" gives 2, 3): the first path through a root
// hub. Empty when none is.
std::vector<uint8_t> usb_ports_from_location_paths(const std::vector<std::string>& paths);

}  // namespace mero::usb
