// A video encoder of one picture size, as the stream thread sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "util/result.h"

namespace mero {

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // Encodes one B, G, R, X picture of exactly width × height pixels; `key_frame` makes it an IDR
  // picture. `same_picture` says that the pixels are exactly those of the previous call, whose
  // preparation (the colour conversion) may then be reused. The bytes (empty when the encoder
  // skipped the picture) stay valid until the next call.
  virtual Result<std::span<const uint8_t>> encode(std::span<const uint8_t> pixels, bool key_frame,
                                                  bool same_picture) = 0;
};

// Makes an encoder for pictures of width × height at the given bitrate.
using VideoEncoderFactory =
    std::function<Result<std::unique_ptr<VideoEncoder>>(uint32_t width, uint32_t height, uint32_t bitrate)>;

}  // namespace mero
