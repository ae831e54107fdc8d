// USB devices on Windows: device access through WinUSB is not part of this build yet, so the
// listing is empty and bridges that need a local device find none.
#include "platform/usb_access.h"

namespace mero::usb {
namespace {

class NoUsbAccess final : public UsbAccess {
 public:
  UsbResult<std::vector<UsbDeviceRef>> list_devices() override { return std::vector<UsbDeviceRef>{}; }
};

}  // namespace

UsbAccess& system_usb_access() {
  static NoUsbAccess access;
  return access;
}

}  // namespace mero::usb
