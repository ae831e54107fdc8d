// The naming rules of the inventory: class names, speed texts and bus numbers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mero_usb/platform/usb_access.h"

namespace mero::usb {

// Class text of a device or interface class. For class 0 the first of interface_classes is
// looked up instead ("Composite" when there is none).
std::string usb_class_name(uint8_t class_code, std::span<const uint8_t> interface_classes = {});

struct SpeedText {
  const char* text;
  uint32_t code;  // the USB/IP speed number
};
SpeedText usb_speed_text(UsbSpeed speed);

// The bus number for the access library's bus identifier text: the number itself, else its
// trailing digits, else a hash of the text from 1 to 99. Never 0.
uint32_t bus_number_from_text(std::string_view bus_text);

// "046d": four lower-case hexadecimal digits.
std::string hex4(uint16_t id);

}  // namespace mero::usb
