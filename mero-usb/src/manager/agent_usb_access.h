// The USB devices the agent works with: the system's. A build with test hooks serves instead the
// scripted fake device set named by the test setting MERO_TEST_USB_DEVICES (a JSON file), so
// that the built agent can be tested end to end without real devices.
#pragma once

#include "mero_usb/platform/usb_access.h"

namespace mero::usb {

UsbAccess& agent_usb_access();

}  // namespace mero::usb
