#include "screenshot/screenshot.h"

#include "screen/screen_capture.h"
#include "screenshot/jpeg_encoder.h"

namespace mero {

Result<std::vector<uint8_t>> take_screenshot(uint32_t requested_width) {
  auto frame = capture_screen();
  if (!frame) return fail(std::move(frame).error());
  const ScreenFrame captured = std::move(*frame);
  return encode_jpeg(captured.pixels, captured.width, captured.height, requested_width, SCREENSHOT_QUALITY);
}

}  // namespace mero
