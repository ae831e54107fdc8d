/*
 * Computes the change fingerprint by resuming the hash chain from saved block states, and gates
 * sending on it. ChangeGate compares each picture's hash with the one kept by the last completed
 * cycle.
 */
#include "stream/fingerprint.h"

#include <algorithm>

namespace mero {

uint64_t Fingerprinter::fingerprint(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                    std::size_t same_pixels) {
  // The pixel count is clamped to the buffer. For example, 1920 × 1080 gives 2073600 pixels, which
  // makes 296229 samples (rounded up) and 1158 blocks.
  const uint64_t pixel_count = std::min<uint64_t>(uint64_t{width} * height, pixels.size() / 4);
  const auto count = static_cast<std::size_t>((pixel_count + FINGERPRINT_STEP - 1) / FINGERPRINT_STEP);
  const std::size_t blocks = (count + BLOCK - 1) / BLOCK;

  std::size_t from = 0;  // the first block to hash
  // Saved states are reused only when the sample count matches.
  if (valid_ && count_ == count) {
    // Samples at pixels below same_pixels are as they were.
    const std::size_t same_samples = (std::min<uint64_t>(same_pixels, pixel_count) + FINGERPRINT_STEP - 1) /
                                     FINGERPRINT_STEP;
    if (same_samples >= count) return hash_;
    // This is the block that holds the first sample that may have changed; its saved start state
    // resumes the chain.
    from = same_samples / BLOCK;
  } else {
    valid_ = false;
    count_ = count;
    starts_.resize(blocks);
  }

  const uint8_t* p = pixels.data();
  uint64_t h = from == 0 ? FINGERPRINT_START : starts_[from];
  for (std::size_t b = from; b < blocks; ++b) {
    starts_[b] = h;
    const std::size_t end = std::min(count, (b + 1) * BLOCK);
    for (std::size_t i = b * BLOCK; i < end; ++i) {
      const uint8_t* px = p + i * (std::size_t{FINGERPRINT_STEP} * 4);
      // Blue, green and red form 24 bits that are XORed into the state before each multiplication;
      // the fourth byte is ignored.
      h = (h ^ (uint64_t{px[0]} | uint64_t{px[1]} << 8 | uint64_t{px[2]} << 16)) * FINGERPRINT_PRIME;
    }
  }
  hash_ = h;
  valid_ = true;
  return h;
}

bool ChangeGate::wanted(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, std::size_t same_pixels,
                        bool key_frame_wanted, TimePoint now) {
  current_ = fingerprinter_.fingerprint(pixels, width, height, same_pixels);
  // previous_ moves only in completed(), so a picture from an unfinished cycle is compared again
  // next time.
  return key_frame_wanted || current_ != previous_ || now - last_send_ >= RESEND_UNCHANGED_AFTER;
}

}  // namespace mero
