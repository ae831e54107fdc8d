// Capture of the whole virtual desktop (every monitor) into a ScreenFrame.
#pragma once

#include <functional>
#include <memory>

#include "screen/screen_device.h"
#include "screen/screen_frame.h"
#include "util/result.h"

namespace mero {

// The failure texts, one per capture step.
inline constexpr const char* CAPTURE_OPEN_FAILED = "GetDC failed";
inline constexpr const char* CAPTURE_CONTEXT_FAILED = "CreateCompatibleDC failed";
inline constexpr const char* CAPTURE_SURFACE_FAILED = "CreateCompatibleBitmap failed";
inline constexpr const char* CAPTURE_COPY_FAILED = "BitBlt failed";
inline constexpr const char* CAPTURE_READ_FAILED = "GetDIBits failed";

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

 private:
  DeviceOpener open_;
  std::unique_ptr<platform::ScreenDevice> device_;
};

// One capture with nothing kept afterwards.
Result<ScreenFrame> capture_screen();

}  // namespace mero
