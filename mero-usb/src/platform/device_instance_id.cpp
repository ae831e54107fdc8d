/*
 * Plain text parsing of Windows device-instance IDs and location paths. An ID is split into three
 * backslash-separated parts, its enumerator is upper-cased, and VID_, PID_ and MI_ hex values are
 * read from the '&' or '+' tokens of the device part. A location path is walked step by step at
 * '#', collecting the hub port numbers that follow a root hub. Prefix tests upper-case only ASCII
 * letters of the text and expect upper-case prefixes.
 */
#include "mero_usb/platform/device_instance_id.h"

namespace mero::usb {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_text(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = upper(c);
  return out;
}

// Empty, too long or non-hex input gives nothing. A limit of 4 digits keeps IDs within 16 bits and
// 2 keeps MI_ within 8, so the callers' casts lose nothing.
std::optional<uint32_t> hex_value(std::string_view digits, std::size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  uint32_t value = 0;
  for (const char c : digits) {
    const char u = upper(c);
    uint32_t d;
    if (u >= '0' && u <= '9') {
      d = static_cast<uint32_t>(u - '0');
    } else if (u >= 'A' && u <= 'F') {
      d = static_cast<uint32_t>(u - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + d;
  }
  return value;
}

// The parts of a device part: "VID_0403&PID_6001&MI_00" splits at '&'; the FTDI bus driver's
// "VID_0403+PID_6001+A50285BIA" at '+'.
std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The index runs one past the end so the last token is pushed. Adjacent separators give empty
  // tokens: "A&&B" gives A, an empty token, and B.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '&' || text[i] == '+') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (upper(text[i]) != prefix[i]) return false;
  }
  return true;
}

std::optional<uint8_t> decimal_u8(std::string_view digits) {
  // At most three digits, then a limit of 255. For example, "256" fails and "007" gives 7.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

}  // namespace

std::optional<DeviceInstanceId> parse_device_instance_id(std::string_view text) {
  const std::size_t first = text.find('\\');
  // All three parts must be non-empty, and the instance part may hold no further backslash.
  // "USB\ROOT_HUB30\4&1&0" parses, with no IDs.
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const std::size_t second = text.find('\\', first + 1);
  if (second == std::string_view::npos || second == first + 1 || second + 1 >= text.size()) return std::nullopt;
  const std::string_view instance = text.substr(second + 1);
  if (instance.find('\\') != std::string_view::npos) return std::nullopt;

  DeviceInstanceId id;
  id.enumerator = upper_text(text.substr(0, first));
  id.device = std::string(text.substr(first + 1, second - first - 1));
  id.instance = std::string(instance);
  // A malformed VID_ or PID_ token leaves that ID unset instead of failing the parse, and a later
  // repeat of a token overwrites an earlier one.
  for (const auto token : split_tokens(id.device)) {
    if (starts_with_ci(token, "VID_")) {
      if (auto v = hex_value(token.substr(4), 4)) id.vendor_id = static_cast<uint16_t>(*v);
    } else if (starts_with_ci(token, "PID_")) {
      if (auto v = hex_value(token.substr(4), 4)) id.product_id = static_cast<uint16_t>(*v);
    } else if (starts_with_ci(token, "MI_")) {
      if (auto v = hex_value(token.substr(3), 2)) id.interface_number = static_cast<uint8_t>(*v);
    }
  }
  // "A50285BI" becomes the serial number. An instance part such as "6&3A5E2B1&0&0000" does not,
  // and neither does the instance part of an MI_ interface node.
  if (id.is_usb_device() && id.instance.find('&') == std::string::npos) id.serial_number = id.instance;
  return id;
}

// The first path that reaches a root hub with only valid USB(n) steps after it wins. A path with a
// bad step after the root is dropped whole, not cut short.
std::vector<uint8_t> usb_ports_from_location_paths(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    // The steps are joined by '#'; after the root hub's step every step is "USB(port)".
    std::vector<uint8_t> ports;
    bool below_root = false;
    bool valid = true;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find('#', start);
      if (end == std::string::npos) end = path.size();
      const std::string_view step = std::string_view(path).substr(start, end - start);
      start = end + 1;
      if (starts_with_ci(step, "USBROOT(")) {
        below_root = true;
        // A later root-hub step starts the port list again, so only the steps after the last root
        // count.
        ports.clear();
      } else if (below_root) {
        std::optional<uint8_t> port;
        // A step starting "USB(" has at least four characters, so back() can be read. The text
        // between the parentheses must be 0 to 255.
        if (starts_with_ci(step, "USB(") && step.back() == ')') port = decimal_u8(step.substr(4, step.size() - 5));
        if (!port) {
          valid = false;
          break;
        }
        ports.push_back(*port);
      }
      if (end == path.size()) break;
    }
    // A root hub with no USB(n) step after it counts as not found, and the next path is tried.
    if (below_root && valid && !ports.empty()) return ports;
  }
  return {};
}

}  // namespace mero::usb
