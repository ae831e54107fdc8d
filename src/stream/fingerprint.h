// The change detector of the live stream: an FNV-1a style hash of every seventh pixel's blue,
// green and red bytes (pixel indices 0, 7, 14, ... in memory order), and the gate that decides
// from it whether a captured picture goes out.
//
// The hash is a serial chain of multiplications; it cannot be spread over vector lanes, and
// since the samples lie 28 bytes apart it reads every cache line of the picture. The fingerprinter
// of a stream therefore keeps the hash state at the start of every block of samples of the last
// picture: when the capture knows that the rows at the top are as they were (a screen that says
// what was drawn), the chain is taken up again at the block where the drawn rows begin, and a
// picture with nothing drawn costs nothing. The value is exactly the hash of the whole picture.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace mero {

inline constexpr uint64_t FINGERPRINT_START = 0xcbf29ce484222325ull;
inline constexpr uint64_t FINGERPRINT_PRIME = 0x100000001b3ull;
inline constexpr uint32_t FINGERPRINT_STEP = 7;  // one pixel in seven is sampled

class Fingerprinter {
 public:
  // Samples per block: 1792 pixels, about a row of a desktop; 8 bytes of state each.
  static constexpr std::size_t BLOCK = 256;

  // The fingerprint of width × height pixels (fewer when the buffer is shorter). The first
  // `same_pixels` of them are known to be those of the last picture given here (0: nothing known).
  uint64_t fingerprint(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, std::size_t same_pixels = 0);

 private:
  bool valid_ = false;
  std::size_t count_ = 0;  // samples of the last picture
  uint64_t hash_ = 0;
  std::vector<uint64_t> starts_;  // the hash state before each block of the last picture
};

// Steps 5 and 12 of a stream cycle: a picture goes out when a key frame is wanted, when its
// fingerprint differs from the one remembered at the end of the last completed cycle, or when
// nothing went out for a second; the fingerprint is remembered only by cycles that complete.
class ChangeGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds RESEND_UNCHANGED_AFTER{1};

  // `last_send` is the time the stream counts as its last send before the first picture.
  explicit ChangeGate(TimePoint last_send) : last_send_(last_send) {}

  // Fingerprints the picture, whose first `same_pixels` are known to be those of the previous
  // picture given here, and says whether it goes out.
  bool wanted(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, std::size_t same_pixels,
              bool key_frame_wanted, TimePoint now);
  // A payload went out at `now`.
  void sent(TimePoint now) { last_send_ = now; }
  // The cycle reached its end: its fingerprint becomes the one the next pictures are compared with.
  void completed() { previous_ = current_; }

  uint64_t previous_fingerprint() const { return previous_; }

 private:
  Fingerprinter fingerprinter_;
  uint64_t previous_ = 0;
  uint64_t current_ = 0;
  TimePoint last_send_;
};

}  // namespace mero
