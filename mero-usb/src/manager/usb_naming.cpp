/*
 * Naming rules for the inventory. Class codes map through a fixed table with a hex fallback,
 * speeds map to a display text and a numeric code, the bus identifier text maps to a bus number,
 * and IDs become four lower-case hex digits.
 */
#include "mero_usb/manager/usb_naming.h"

#include <fmt/format.h>

#include <optional>

#include "util/utf8.h"

namespace mero::usb {
namespace {

// Returns nullptr for codes outside the table, so the caller prints the code itself.
const char* known_class_name(uint8_t code) {
  switch (code) {
    case 0x00:
    case 0xEF: return "Composite";
    case 0x01: return "Audio";
    case 0x02:
    case 0x0A: return "CDC Serial";
    case 0x03: return "HID / Input";
    case 0x06: return "Imaging / Camera";
    case 0x07: return "Printer";
    case 0x08: return "Mass Storage";
    case 0x09: return "Hub";
    case 0x0B: return "Smart Card";
    case 0x0E: return "Video";
    case 0xFF: return "Vendor / ADB";
    default: return nullptr;
  }
}

// ASCII digits only (at least one) that fit 32 bits; leading zeros allowed.
std::optional<uint32_t> parse_u32_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Accumulates in 64 bits and stops once the value passes 32 bits, so long digit runs cannot
    // overflow. For example, "4294967296" fails.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::string usb_class_name(uint8_t class_code, std::span<const uint8_t> interface_classes) {
  uint8_t code = class_code;
  if (code == 0) {
    if (interface_classes.empty()) return "Composite";
    // Only the first interface decides: class 0 with interfaces {0x03, 0x08} gives "HID / Input".
    code = interface_classes.front();
  }
  if (const char* name = known_class_name(code)) return name;
  // For example, 0x58 gives "Class 0x58".
  return fmt::format("Class 0x{:02x}", code);
}

SpeedText usb_speed_text(UsbSpeed speed) {
  switch (speed) {
    case UsbSpeed::Low: return {"1.5 Mbps (Low)", 1};
    case UsbSpeed::Full: return {"12 Mbps (Full)", 2};
    case UsbSpeed::High: return {"480 Mbps (High)", 3};
    case UsbSpeed::Super: return {"5 Gbps (Super)", 5};
    case UsbSpeed::SuperPlus: return {"10 Gbps (Super+)", 6};
    case UsbSpeed::Unknown: break;
  }
  // Unknown speed shares Full speed's code 2.
  return {"Full/Unknown", 2};
}

uint32_t bus_number_from_text(std::string_view bus_text) {
  std::string_view trimmed = trim_unicode(bus_text);
  if (!trimmed.empty() && trimmed.front() == '+') trimmed.remove_prefix(1);
  // Bus 0 becomes 1 here and in the next step, and the hash gives 1 to 99, so no result is 0. " +3
  // " gives 3, and "usb-bus-12" gives 12 from its trailing digits. The trailing-digit step looks
  // at the untrimmed text.
  if (auto n = parse_u32_digits(trimmed)) return *n == 0 ? 1 : *n;

  std::size_t start = bus_text.size();
  while (start > 0 && bus_text[start - 1] >= '0' && bus_text[start - 1] <= '9') --start;
  if (auto n = parse_u32_digits(bus_text.substr(start))) return *n == 0 ? 1 : *n;

  uint32_t h = 1;
  // The sum wraps modulo 2^32, so the same text always gives the same bus number.
  for (const char c : bus_text) h = h * 31u + static_cast<uint8_t>(c);
  return h % 99u + 1u;
}

std::string hex4(uint16_t id) { return fmt::format("{:04x}", id); }

}  // namespace mero::usb
