// Capture of the whole virtual desktop (every monitor) into a ScreenFrame.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/screen_device.h"
#include "screen/screen_frame.h"
#include "util/result.h"

namespace mero {

// The failure texts, one per capture step.
inline constexpr const char* CAPTURE_OPEN_FAILED = "GetDC failed";
inline constexpr const char* CAPTURE_CONTEXT_FAILED = "CreateCompatibleDC failed";
inline constexpr const char* CAPTURE_SURFACE_FAILED = "CreateCompatibleBitmap failed";
inline constexpr const char* CAPTURE_COPY_FAILED = "BitBlt failed";
inline constexpr const char* CAPTURE_READ_FAILED = "GetDIBits failed";

// A capture read where it lies: in the screen device's own surface when the device allows,
// else in the capturer's buffer. Valid until the next capture on the same capturer.
struct CapturedPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> pixels;
  // False when the screen is known not to have changed since the previous capture of this
  // capturer (same area, nothing drawn): the pixels are then exactly that capture's.
  bool changed = true;
  // How many rows at the top are known to hold exactly the previous capture's pixels: all of
  // them when nothing changed, 0 when the device cannot tell.
  uint32_t unchanged_rows = 0;
  // The same for the rows at the bottom.
  uint32_t unchanged_rows_below = 0;
};

// Repeated captures of one thread. The desktop rectangle is read afresh on every capture; the
// screen connection and the copy surface are kept while they keep working and the size stays,
// so a stream does not pay for setting them up twenty times a second. Any failed step drops the
// connection and the next capture starts over.
class ScreenCapturer {
 public:
  using DeviceOpener = std::function<std::unique_ptr<platform::ScreenDevice>()>;

  ScreenCapturer();
  explicit ScreenCapturer(DeviceOpener open);

  // Fills `frame` (reusing its pixel buffer) or returns the failed step's text.
  Status capture(ScreenFrame& frame);
  // The same capture without copying the picture out of the device when it can be read in place,
  // and without copying anything when the device knows that nothing was drawn.
  Status capture(CapturedPicture& picture);

 private:
  // The capture steps up to the copy; the size of the copied area on success.
  Result<std::pair<uint32_t, uint32_t>> copy_screen();

  DeviceOpener open_;
  std::unique_ptr<platform::ScreenDevice> device_;
  std::vector<uint8_t> buffer_;  // pixels read out of a device that cannot lend its surface
  bool buffer_valid_ = false;
};

// One capture with nothing kept afterwards.
Result<ScreenFrame> capture_screen();

}  // namespace mero
