// Baseline JFIF encoding of B, G, R, X pictures: JFIF 1.02 header with aspect-ratio density 1:1
// and no other application segments, 4:2:0 sampling, the example quantisation tables scaled by
// the IJG quality rule, the standard Huffman tables and no restart markers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "screen/frame_scaler.h"
#include "util/result.h"

namespace mero {

// The longest side a JPEG picture may have.
inline constexpr uint32_t JPEG_MAX_SIDE = 1600;

// Encodes a picture that already has its final size. Errors read "JPEG encode error: {}".
Status compress_jpeg(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, int quality,
                     std::vector<uint8_t>& out);

// The encoder of one stream: keeps its scaler and output buffer from picture to picture.
class JpegEncoder {
 public:
  // Scales the picture to the requested width and at most JPEG_MAX_SIDE on its longer side,
  // then encodes it. The bytes stay valid until the next call.
  Result<std::span<const uint8_t>> encode(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                          uint32_t requested_width, int quality);
  std::vector<uint8_t> take_output() { return std::move(output_); }

 private:
  FrameScaler scaler_;
  std::vector<uint8_t> output_;
};

// One picture, nothing kept.
Result<std::vector<uint8_t>> encode_jpeg(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                         uint32_t requested_width, int quality);

}  // namespace mero
