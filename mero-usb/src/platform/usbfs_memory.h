// The share of Linux usbfs's transfer memory this program takes. usbfs counts the buffers of
// every program's transfers in flight against one limit, usbfs_memory_mb (16 MiB unless set, 0
// for none); past it every submit fails. The share leaves half of it to other programs.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace mero::usb {

inline constexpr std::size_t USBFS_DEFAULT_MEMORY_MB = 16;

// From the text of the usbcore parameter (nothing when it could not be read): the bytes this
// program may keep in flight, or nothing when the system sets no limit.
std::optional<std::size_t> usbfs_transfer_budget(std::optional<std::string_view> usbfs_memory_mb);

}  // namespace mero::usb
