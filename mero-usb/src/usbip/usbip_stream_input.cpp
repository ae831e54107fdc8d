#include "mero_usb/usbip/usbip_stream_input.h"

#include <algorithm>
#include <array>

#include "mero_usb/relay_client/socket_waits.h"

namespace mero::usb::usbip {

UsbipInput::Read StreamInput::read_exact(std::span<uint8_t> out) {
  const std::size_t early = std::min(out.size(), early_.size() - early_at_);
  if (early > 0) {
    std::copy_n(early_.begin() + static_cast<std::ptrdiff_t>(early_at_), early, out.begin());
    if (early == out.size()) {
      take_early(early);
      return Read::Done;
    }
  }
  // The early bytes stay where they are until the rest has come, so a wait keeps them.
  auto r = reader_.read_exact(out.subspan(early));
  if (r) {
    take_early(early);
    return Read::Done;
  }
  if (is_wait(r.error())) return Read::Wait;
  reason_ = r.error().message;
  return Read::Ended;
}

void StreamInput::take_early(std::size_t n) {
  early_at_ += n;
  if (early_at_ == early_.size()) {
    early_.clear();
    early_at_ = 0;
  }
}

bool StreamInput::ended_meanwhile() {
  std::array<uint8_t, 16384> chunk{};
  while (early_.size() - early_at_ < MAX_EARLY &&
         (reader_.buffered() > 0 || reader_.stream().wait_readable(std::chrono::milliseconds(0)))) {
    auto n = reader_.read_some(chunk);
    if (!n) return !is_wait(n.error());
    if (*n == 0) return true;
    if (early_at_ > 0 && early_at_ >= early_.size() / 2) {
      // Taken bytes make up most of the buffer: dropped once, not on every read.
      early_.erase(early_.begin(), early_.begin() + static_cast<std::ptrdiff_t>(early_at_));
      early_at_ = 0;
    }
    early_.insert(early_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return false;
}

}  // namespace mero::usb::usbip
