// The strings and driver of a libusb device on Windows, from its node in the device tree: libusb
// reads string descriptors only by opening a device, which WinUSB gives to one program at a time
// and other drivers not at all, so listing never opens one. The node is found by the device's IDs
// and hub ports.
#include "mero_usb/platform/device_node_facts.h"
#include "mero_usb/platform/libusb/libusb_system_facts.h"
#include "mero_usb/platform/win32/device_tree_win32.h"

namespace mero::usb {

struct SystemDeviceFacts::State {
  std::vector<UsbDeviceNode> nodes;
};

SystemDeviceFacts::SystemDeviceFacts() : state_(std::make_unique<State>(State{win32::usb_device_nodes()})) {}

SystemDeviceFacts::~SystemDeviceFacts() = default;

std::optional<std::string> SystemDeviceFacts::add_to(libusb_device* dev, const libusb_device_descriptor& descriptor,
                                                     UsbDeviceFacts& facts) const {
  uint8_t ports[8];
  const int depth = libusb_get_port_numbers(dev, ports, sizeof ports);
  const std::span<const uint8_t> chain(ports, depth > 0 ? static_cast<std::size_t>(depth) : 0);
  const auto index = match_usb_device_node(descriptor.idVendor, descriptor.idProduct, chain, state_->nodes);
  if (!index) return std::nullopt;
  const UsbDeviceNode& node = state_->nodes[*index];
  add_device_node_facts(facts, node);
  return winusb_open_refusal(node);
}

LibusbSystemTraits libusb_system_traits() { return LibusbSystemTraits{true, true}; }

// WinUSB sets no limit on the memory of transfers in flight.
std::optional<std::size_t> libusb_transfer_memory_limit() { return std::nullopt; }

}  // namespace mero::usb
