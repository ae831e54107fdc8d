// The strings and driver of a libusb device on Linux: from sysfs, where the kernel keeps them, so
// listing does not open devices. Only a device without sysfs strings is opened to read its string
// descriptors.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "mero_usb/platform/libusb/libusb_system_facts.h"
#include "mero_usb/platform/usbfs_memory.h"
#include "util/utf8.h"

namespace mero::usb {
namespace {

namespace fs = std::filesystem;

// The kernel's name of the device in sysfs: "{bus}-{port}.{port}...".
std::optional<std::string> sysfs_name(libusb_device* dev) {
  // The port path from the root, joined to the bus: bus 1, root port 2, then hub port 4 gives
  // "1-2.4"; a depth of 0 or an error gives no name.
  uint8_t ports[8];
  const int depth = libusb_get_port_numbers(dev, ports, sizeof ports);
  if (depth <= 0) return std::nullopt;
  std::string name = std::to_string(libusb_get_bus_number(dev)) + "-";
  for (int i = 0; i < depth; ++i) {
    if (i > 0) name += '.';
    name += std::to_string(ports[i]);
  }
  return name;
}

// Sysfs attribute files end with a newline, stripped here so "Keyboard\n" becomes "Keyboard"; a
// missing file, as for a device without that string, gives nothing.
std::optional<std::string> read_sysfs_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return to_utf8_lossy(value);
}

// The driver of the first interface that has one ("usbhid", "cp210x", ...).
std::optional<std::string> sysfs_driver(const fs::path& device_dir, const std::string& name) {
  // Interface folders are named "{device}:{config}.{interface}", so the prefix with ':' skips
  // child devices such as "1-2.4" under "1-2"; the set keeps them in string order, and that order
  // decides which interface counts as first.
  std::error_code ec;
  std::set<std::string> interface_dirs;
  for (const auto& entry : fs::directory_iterator(device_dir, ec)) {
    const std::string child = entry.path().filename().string();
    if (child.rfind(name + ":", 0) == 0) interface_dirs.insert(child);
  }
  for (const auto& child : interface_dirs) {
    const fs::path link = device_dir / child / "driver";
    // The driver link points at the driver's folder, whose last part is the driver's name.
    if (fs::is_symlink(link, ec)) return fs::read_symlink(link, ec).filename().string();
  }
  return std::nullopt;
}

// UTF-16LE string descriptor text as UTF-8.
std::string utf16le_to_utf8(const uint8_t* data, std::size_t size) {
  std::string out;
  // Two bytes per unit, low byte first; an odd trailing byte is dropped. A high surrogate followed
  // by a low one is joined: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a lone
  // surrogate becomes U+FFFD.
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    uint32_t cp = static_cast<uint32_t>(data[i]) | (static_cast<uint32_t>(data[i + 1]) << 8);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 3 < size) {
      const uint32_t low = static_cast<uint32_t>(data[i + 2]) | (static_cast<uint32_t>(data[i + 3]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> string_descriptor(libusb_device_handle* h, uint8_t index, uint16_t language) {
  // Index 0 in the device descriptor means the device has no such string.
  if (index == 0) return std::nullopt;
  uint8_t buffer[256];
  const int n = libusb_get_string_descriptor(h, index, language, buffer, sizeof buffer);
  // Byte 0 is the descriptor's own length and byte 1 its type; the text is the rest, capped by
  // both the bytes read and that length: n = 10 with a length of 8 gives 6 bytes, three UTF-16
  // units.
  if (n < 2 || buffer[1] != LIBUSB_DT_STRING) return std::nullopt;
  const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), buffer[0]);
  if (length < 2) return std::nullopt;
  return utf16le_to_utf8(buffer + 2, length - 2);
}

void read_strings_from_device(libusb_device* dev, const libusb_device_descriptor& d, UsbDeviceFacts& facts) {
  libusb_device_handle* h = nullptr;
  if (libusb_open(dev, &h) != 0) return;
  uint8_t languages[4];
  uint16_t language = 0x0409;
  // String index 0 holds the list of languages; its first entry (bytes 2 and 3) is used, and US
  // English (0x0409) when that list cannot be read.
  const int n = libusb_get_string_descriptor(h, 0, 0, languages, sizeof languages);
  if (n >= 4) language = static_cast<uint16_t>(languages[2] | (languages[3] << 8));
  facts.manufacturer = string_descriptor(h, d.iManufacturer, language);
  facts.product = string_descriptor(h, d.iProduct, language);
  facts.serial_number = string_descriptor(h, d.iSerialNumber, language);
  libusb_close(h);
}

}  // namespace

struct SystemDeviceFacts::State {};

SystemDeviceFacts::SystemDeviceFacts() = default;

SystemDeviceFacts::~SystemDeviceFacts() = default;

std::optional<std::string> SystemDeviceFacts::add_to(libusb_device* dev, const libusb_device_descriptor& d,
                                                     UsbDeviceFacts& facts) const {
  const auto name = sysfs_name(dev);
  const fs::path dir = name ? fs::path("/sys/bus/usb/devices") / *name : fs::path();
  std::error_code ec;
  // Without a sysfs folder the strings come from the device itself, and only when its descriptor
  // names at least one of them, because that takes opening the device.
  if (name && fs::is_directory(dir, ec)) {
    facts.manufacturer = read_sysfs_text(dir / "manufacturer");
    facts.product = read_sysfs_text(dir / "product");
    facts.serial_number = read_sysfs_text(dir / "serial");
    facts.driver = sysfs_driver(dir, *name);
  } else if (d.iManufacturer != 0 || d.iProduct != 0 || d.iSerialNumber != 0) {
    read_strings_from_device(dev, d, facts);
  }
  return std::nullopt;  // the kernel's drivers are detached on claim
}

LibusbSystemTraits libusb_system_traits() { return LibusbSystemTraits{false, false}; }

std::optional<std::size_t> libusb_transfer_memory_limit() {
  // The usbcore module's usbfs_memory_mb parameter, passed on as text, or as nothing when the file
  // cannot be read, for usbfs_transfer_budget to turn into the limit.
  return usbfs_transfer_budget(read_sysfs_text("/sys/module/usbcore/parameters/usbfs_memory_mb"));
}

}  // namespace mero::usb
