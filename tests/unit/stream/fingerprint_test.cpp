/*
 * Checks that ChangeGate, also given a capture hint of leading unchanged pixels, decides and
 * remembers exactly like a reference that hashes every picture. One frame is changed step by step
 * from a table, and both gates are told of sends and completed cycles alike. Their remembered
 * fingerprints are then compared.
 */
#include "stream/fingerprint.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace mero {
namespace {

using namespace std::chrono_literals;
using TimePoint = ChangeGate::TimePoint;

// The fingerprint as defined: h = (h XOR (B + 256 G + 65536 R)) × prime over pixels 0, 7, 14, ...
uint64_t reference_fingerprint(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
  // Only every seventh pixel is mixed, and only its blue, green and red bytes, so byte 3 never
  // counts. A 3 × 3 frame samples pixels 0 and 7.
  uint64_t h = 0xcbf29ce484222325ull;
  // Capping by buffer length keeps a short buffer in range: 1000 pixels of a 151 × 101 frame hash
  // only those 1000.
  const uint64_t count = std::min<uint64_t>(uint64_t{width} * height, pixels.size() / 4);
  for (uint64_t i = 0; i < count; i += 7) {
    const uint8_t* px = pixels.data() + i * 4;
    h = (h ^ (uint64_t{px[0]} | uint64_t{px[1]} << 8 | uint64_t{px[2]} << 16)) * 0x100000001b3ull;
  }
  return h;
}

// The stream's decision as defined, hashing every picture in full.
struct ReferenceGate {
  uint64_t previous = 0, current = 0;
  TimePoint last_send;
  bool wanted(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, bool key, TimePoint now) {
    current = reference_fingerprint(pixels, width, height);
    // Sends on a key frame, on a fingerprint unlike the last completed cycle's, or once at least
    // one second has passed since the last send.
    return !(!key && current == previous && now - last_send < 1s);
  }
};

struct Frame {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// The same seed gives the same frame; all four bytes of each pixel are random.
Frame random_frame(uint32_t width, uint32_t height, uint32_t seed) {
  std::mt19937 rng(seed);
  Frame f{width, height, std::vector<uint8_t>(std::size_t{width} * height * 4)};
  for (auto& b : f.pixels) b = static_cast<uint8_t>(rng());
  return f;
}

// 151 × 101 pixels have 2179 samples: eight whole blocks of 256 and a partial one.
constexpr uint32_t W = 151, H = 101;
// With BLOCK samples per block, sample BLOCK + 1 lies in the second block; a sample's pixel is
// seven times its index.
constexpr std::size_t SECOND_BLOCK_PIXEL = 7 * (Fingerprinter::BLOCK + 1);
constexpr std::size_t LAST_SAMPLED_PIXEL = 7 * 2178;
// Used as same_pixels, it says the whole picture is unchanged.
constexpr std::size_t ALL = SIZE_MAX;

TEST(ChangeGate, DecidesAndRemembersExactlyAsTheFullHash) {
  struct Step {
    const char* what;
    std::function<void(Frame&)> change;
    std::size_t same_pixels = 0;  // leading pixels the capture says nothing was drawn on
    bool key = false;
    std::chrono::milliseconds advance = 50ms;
    bool completes = true;  // the cycle reaches its end (not an encode failure)
    bool sends;
  };
  // XOR with 0x5A always changes the byte: 0 is blue, 1 green, 2 red, 3 unused.
  auto poke = [](std::size_t pixel, int byte) {
    return [pixel, byte](Frame& f) { f.pixels[pixel * 4 + static_cast<std::size_t>(byte)] ^= 0x5A; };
  };
  const Frame first = random_frame(W, H, 1);
  // Each change builds on the previous step's picture. The side-turned frame keeps width × height
  // pixels, so sampling by index hashes the same. The 0 × 0 frame hashes to the starting value
  // alone.
  const std::vector<Step> steps = {
      {"first picture", [](Frame&) {}, 0, false, 50ms, true, true},
      {"unchanged", [](Frame&) {}, 0, false, 50ms, true, false},
      {"pixel between two samples", poke(SECOND_BLOCK_PIXEL + 1, 0), 0, false, 50ms, true, false},
      {"unused byte of a sampled pixel", poke(SECOND_BLOCK_PIXEL, 3), 0, false, 50ms, true, false},
      {"red of a sampled pixel in the second block", poke(SECOND_BLOCK_PIXEL, 2), 0, false, 50ms, true, true},
      {"blue of a sampled pixel in the first block, encode fails", poke(35, 0), 0, false, 50ms, false, true},
      {"same picture: the failed cycle remembered nothing", [](Frame&) {}, 0, false, 50ms, true, true},
      {"first block back as it was", poke(35, 0), 0, false, 50ms, true, true},
      {"nothing drawn, says the capture", [](Frame&) {}, ALL, false, 50ms, true, false},
      {"drawn below the rows the capture says are as they were", poke(LAST_SAMPLED_PIXEL, 0), 7 * 2000, false, 50ms,
       true, true},
      {"drawn in the middle of a block whose start is as it was", poke(7 * 1000, 2), 7 * 1000, false, 50ms, true,
       true},
      {"drawn over the same pixels", [](Frame&) {}, 7 * 300, false, 50ms, true, false},
      {"key frame wanted", [](Frame&) {}, 0, true, 50ms, true, true},
      {"unchanged a second after the last send", [](Frame&) {}, 0, false, 1000ms, true, true},
      {"unchanged again", [](Frame&) {}, 0, false, 50ms, true, false},
      {"last sample", poke(LAST_SAMPLED_PIXEL, 1), 0, false, 50ms, true, true},
      {"same pixels turned on their side", [](Frame& f) { std::swap(f.width, f.height); }, 0, false, 50ms, true,
       false},
      {"buffer shorter than its size", [](Frame& f) { f.pixels.resize(1000 * 4); }, 0, false, 50ms, true, true},
      {"whole buffer again", [&first](Frame& f) { f = first; }, 0, false, 50ms, true, true},
      {"odd 3 × 3 frame", [](Frame& f) { f = random_frame(3, 3, 2); }, 0, false, 50ms, true, true},
      {"its middle pixel", poke(4, 1), 0, false, 50ms, true, false},
      {"its sampled pixel", poke(7, 1), 0, false, 50ms, true, true},
      {"one pixel", [](Frame& f) { f = random_frame(1, 1, 3); }, 0, false, 50ms, true, true},
      {"no pixels", [](Frame& f) { f = Frame{}; }, 0, false, 50ms, true, true},
      {"no pixels again", [](Frame&) {}, 0, false, 50ms, true, false},
  };

  TimePoint now{};
  // Starting five seconds back keeps the one-second rule out of the first steps.
  ChangeGate gate(now - 5s);
  ReferenceGate reference{0, 0, now - 5s};
  Frame frame = first;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(frame);
    now += step.advance;
    // Only the gate gets the hint, so equal answers show the hint never changes the decision.
    const bool sends = gate.wanted(frame.pixels, frame.width, frame.height, step.same_pixels, step.key, now);
    // Asserting the reference first checks the table itself before judging the gate.
    ASSERT_EQ(reference.wanted(frame.pixels, frame.width, frame.height, step.key, now), step.sends);
    EXPECT_EQ(sends, step.sends);
    if (sends) {
      gate.sent(now);
      reference.last_send = now;
    }
    // A failed encode keeps the earlier fingerprint, so the unchanged next picture is still sent.
    if (step.completes) {
      gate.completed();
      reference.previous = reference.current;
    }
    EXPECT_EQ(gate.previous_fingerprint(), reference.previous);
  }
}

}  // namespace
}  // namespace mero
