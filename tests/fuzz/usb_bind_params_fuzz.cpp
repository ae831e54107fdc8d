// Feeds the "usb_bind" reader (with its "usbMeta" device record) arbitrary JSON as the strict
// reader hands it over. Accepted parameters must carry the required texts and a relay port.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mero_usb/manager/usb_records.h"
#include "protocol/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto json = mero::parse_strict_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  auto params = mero::usb::parse_usb_bind_params(*json);
  if (params && !json->is_object()) __builtin_trap();
  if (json->is_object()) {
    if (auto meta = json->find("usbMeta"); meta != json->end() && meta->is_object()) {
      (void)mero::usb::parse_usb_device_info(*meta);
    }
  }
  return 0;
}
