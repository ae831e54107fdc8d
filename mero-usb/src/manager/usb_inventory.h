// The USB and COM-port inventory sent to the server as "usbList", and the lookup of the device
// behind one of its identifiers. Both are pure functions of what the system reports now.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mero_usb/manager/usb_records.h"
#include "mero_usb/platform/serial_ports.h"
#include "mero_usb/platform/usb_access.h"

namespace mero::usb {

// USB entries (hubs skipped) followed by serial-only entries for USB COM ports that no listed
// device claimed. A listing that fails gives no entries of its kind; this never fails.
std::vector<UsbDeviceInfo> list_usb_devices(UsbAccess& usb, SerialPorts& serial);
std::vector<UsbDeviceInfo> list_usb_devices();

// The same entries from listings already made (what list_usb_devices() builds on).
std::vector<UsbDeviceInfo> build_usb_inventory(const std::vector<UsbDeviceFacts>& devices,
                                               const std::vector<SerialPortFacts>& ports);

// The device whose inventory busid is device_id, else (when vid_pid is given) the first
// non-hub device whose "vvvv:pppp" equals vid_pid ignoring ASCII case, else nothing.
std::optional<UsbDeviceRef> find_usb_device(UsbAccess& usb, const std::string& device_id,
                                            const std::optional<std::string>& vid_pid);
std::optional<UsbDeviceRef> find_usb_device(const std::string& device_id, const std::optional<std::string>& vid_pid);

}  // namespace mero::usb
