#include "mero_usb/platform/usbfs_memory.h"

#include <charconv>

namespace mero::usb {

std::optional<std::size_t> usbfs_transfer_budget(std::optional<std::string_view> usbfs_memory_mb) {
  std::size_t mb = USBFS_DEFAULT_MEMORY_MB;
  if (usbfs_memory_mb) {
    std::string_view text = *usbfs_memory_mb;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Beyond a million MiB is as good as no limit (and would overflow below).
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) {
      if (value == 0 || value > (1u << 20)) return std::nullopt;
      mb = value;
    }
  }
  return (mb << 20) / 2;
}

}  // namespace mero::usb
