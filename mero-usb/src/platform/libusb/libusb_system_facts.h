// What the system keeps about a USB device beside the descriptors libusb reads: its strings and
// the driver bound to it, and whether that driver lets a program open the device. The libusb
// access layer (usb_access_libusb.cpp, built for every system) asks this once per listing;
// each system answers from its own device records (Linux: sysfs; Windows: the device tree).
#pragma once

#include <libusb.h>

#include <memory>
#include <optional>
#include <string>

#include "mero_usb/platform/usb_access.h"

namespace mero::usb {

class SystemDeviceFacts {
 public:
  SystemDeviceFacts();  // takes what the system reports now
  ~SystemDeviceFacts();
  SystemDeviceFacts(const SystemDeviceFacts&) = delete;
  SystemDeviceFacts& operator=(const SystemDeviceFacts&) = delete;

  // Fills the strings and driver of a listed device. Gives the reason the device cannot be
  // opened for bridging, when the system already knows it (a driver that keeps the device).
  std::optional<std::string> add_to(libusb_device* dev, const libusb_device_descriptor& descriptor,
                                    UsbDeviceFacts& facts) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where the systems' libusb backends differ in what a transfer or a query does.
struct LibusbSystemTraits {
  // The active configuration is what the system keeps (WinUSB), not asked of the device: an
  // unplugged device still seems to have one.
  bool configuration_cached = false;
  // A zero-length packet after a bulk OUT is a setting of the whole pipe (WinUSB's
  // SHORT_PACKET_TERMINATE), not of one transfer.
  bool zero_packet_per_pipe = false;
};
LibusbSystemTraits libusb_system_traits();

// Bytes of transfer buffers this program may keep in flight, where the system sets a limit for
// every program together (Linux usbfs); nothing when it sets none.
std::optional<std::size_t> libusb_transfer_memory_limit();

}  // namespace mero::usb
