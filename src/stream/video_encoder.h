// A video encoder of one picture size, as the stream thread sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "util/result.h"

namespace mero {

// Rows [first, end) of a picture; empty when end <= first.
struct RowSpan {
  uint32_t first = 0;
  uint32_t end = UINT32_MAX;
  static constexpr RowSpan all() { return {0, UINT32_MAX}; }
  static constexpr RowSpan none() { return {UINT32_MAX, 0}; }
  bool empty() const { return end <= first; }
  bool operator==(const RowSpan&) const = default;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // Encodes one B, G, R, X picture of exactly width × height pixels; `key_frame` makes it an IDR
  // picture. Only the rows in `drawn` may differ from the picture of the previous call, whose
  // preparation (the colour conversion) is reused for the others. The bytes (empty when the
  // encoder skipped the picture) stay valid until the next call.
  virtual Result<std::span<const uint8_t>> encode(std::span<const uint8_t> pixels, bool key_frame,
                                                  RowSpan drawn) = 0;
};

// Makes an encoder for pictures of width × height at the given bitrate.
using VideoEncoderFactory =
    std::function<Result<std::unique_ptr<VideoEncoder>>(uint32_t width, uint32_t height, uint32_t bitrate)>;

}  // namespace mero
