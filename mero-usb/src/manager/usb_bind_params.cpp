#include "manager/usb_records.h"

namespace mero::usb {

// Placeholder until the USB bridging library lands: every bind request is refused by the parser.
Result<UsbBindParams> parse_usb_bind_params(const nlohmann::json&) {
  return fail("usb bridging is not available in this build");
}

}  // namespace mero::usb
