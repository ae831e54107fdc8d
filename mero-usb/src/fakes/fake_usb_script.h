// A fake USB device set described in a JSON file (the format is documented in
// tests/fixtures/usb/README.md): facts, strings, driver, configurations with their interfaces
// and endpoints, what each IN endpoint answers and after how long a silence, OUT endpoints that
// loop back or are slow to take, and the control requests the device answers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mero_usb/fakes/fake_usb_access.h"
#include "util/result.h"

namespace mero::usb {

// The device descriptions of the JSON text, in file order; an error names what is wrong.
Result<std::vector<FakeUsbDeviceSpec>, std::string> parse_fake_usb_devices(const std::string& json_text);

// A device set made from the file; an error when it cannot be read or parsed.
Result<std::unique_ptr<FakeUsbAccess>, std::string> load_fake_usb_devices(const std::string& path);

}  // namespace mero::usb
