#include "usbip/usbip_stream_input.h"

#include <algorithm>
#include <array>

#include "relay_client/socket_waits.h"

namespace mero::usb::usbip {

UsbipInput::Read StreamInput::read_exact(std::span<uint8_t> out) {
  const std::size_t early = std::min(out.size(), early_.size());
  if (early > 0) {
    std::copy_n(early_.begin(), early, out.begin());
    early_.erase(early_.begin(), early_.begin() + static_cast<std::ptrdiff_t>(early));
    if (early == out.size()) return Read::Done;
  }
  auto r = reader_.read_exact(out.subspan(early));
  if (r) return Read::Done;
  early_.insert(early_.begin(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(early));  // kept for the retry
  if (is_wait(r.error())) return Read::Wait;
  reason_ = r.error().message;
  return Read::Ended;
}

bool StreamInput::ended_meanwhile() {
  std::array<uint8_t, 16384> chunk{};
  while (early_.size() < MAX_EARLY &&
         (reader_.buffered() > 0 || reader_.stream().wait_readable(std::chrono::milliseconds(0)))) {
    auto n = reader_.read_some(chunk);
    if (!n) return !is_wait(n.error());
    if (*n == 0) return true;
    early_.insert(early_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return false;
}

}  // namespace mero::usb::usbip
