#include "screen/screen_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/desk_fallback.h"

namespace mero {
namespace {

// A screen whose steps can be made to fail one at a time; it records what it was asked.
struct FakeScreen {
  platform::DeskMetrics metrics{0, 0, 8, 4};
  std::string failing_step;
  bool unchanged = false;              // what the device says after a copy
  std::vector<uint8_t> surface;        // lent in place when it has the frame's size
  int reads = 0;
  int opened = 0;
  std::vector<std::string> calls;
};

class FakeDevice final : public platform::ScreenDevice {
 public:
  explicit FakeDevice(FakeScreen& s) : s_(s) {}
  platform::DeskMetrics metrics() override { return s_.metrics; }
  bool prepare_context() override { return step("context"); }
  bool prepare_surface(uint32_t w, uint32_t h) override {
    s_.calls.push_back("surface " + std::to_string(w) + "x" + std::to_string(h));
    return step("surface");
  }
  bool copy_area(int32_t left, int32_t top, uint32_t w, uint32_t h) override {
    s_.calls.push_back("copy " + std::to_string(left) + "," + std::to_string(top) + " " + std::to_string(w) + "x" +
                       std::to_string(h));
    return step("copy");
  }
  bool read_pixels(std::span<uint8_t> out) override {
    ++s_.reads;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + s_.reads);
    return step("read");
  }
  bool unchanged_since_last_copy() const override { return s_.unchanged; }
  std::span<const uint8_t> surface_pixels() const override { return s_.surface; }

 private:
  bool step(const std::string& name) { return s_.failing_step != name; }
  FakeScreen& s_;
};

ScreenCapturer capturer_for(FakeScreen& screen, bool reachable = true) {
  return ScreenCapturer([&screen, reachable]() -> std::unique_ptr<platform::ScreenDevice> {
    ++screen.opened;
    if (!reachable) return nullptr;
    return std::make_unique<FakeDevice>(screen);
  });
}

TEST(ScreenCapture, EachFailingStepHasItsOwnTextAndTheNextCaptureStartsOver) {
  const std::pair<const char*, const char*> cases[] = {
      {"context", "CreateCompatibleDC failed"},
      {"surface", "CreateCompatibleBitmap failed"},
      {"copy", "BitBlt failed"},
      {"read", "GetDIBits failed"},
  };
  for (const auto& [step, text] : cases) {
    FakeScreen screen;
    screen.failing_step = step;
    ScreenCapturer capturer = capturer_for(screen);
    ScreenFrame frame;
    const Status first = capturer.capture(frame);
    ASSERT_FALSE(first.ok()) << step;
    EXPECT_EQ(first.error(), text);
    screen.failing_step.clear();
    EXPECT_TRUE(capturer.capture(frame).ok()) << step;
    EXPECT_EQ(screen.opened, 2) << "a failed step drops the screen connection: " << step;
  }

  FakeScreen screen;
  ScreenCapturer unreachable = capturer_for(screen, false);
  ScreenFrame frame;
  const Status none = unreachable.capture(frame);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "GetDC failed");
}

TEST(ScreenCapture, FillsTheFrameAndKeepsTheConnectionBetweenCaptures) {
  FakeScreen screen;
  screen.metrics = {-1920, 10, 8, 4};
  ScreenCapturer capturer = capturer_for(screen);
  ScreenFrame frame;
  ASSERT_TRUE(capturer.capture(frame).ok());
  ASSERT_TRUE(capturer.capture(frame).ok());
  EXPECT_EQ(screen.opened, 1);
  EXPECT_EQ(frame.width, 8u);
  EXPECT_EQ(frame.height, 4u);
  ASSERT_EQ(frame.pixels.size(), 8u * 4 * 4);
  EXPECT_EQ(frame.pixels[127], static_cast<uint8_t>(127 + screen.reads));
  EXPECT_EQ(screen.calls.back(), "copy -1920,10 8x4");
}

TEST(ScreenCapture, PictureIsReadInPlaceOrKeptWhenTheDeviceSaysNothingChanged) {
  // A device that cannot lend its surface: read out once, then kept while nothing changes.
  FakeScreen screen;
  ScreenCapturer capturer = capturer_for(screen);
  CapturedPicture picture;
  ASSERT_TRUE(capturer.capture(picture).ok());
  EXPECT_TRUE(picture.changed);
  ASSERT_EQ(picture.pixels.size(), 8u * 4 * 4);
  EXPECT_EQ(picture.pixels[0], 1);
  screen.unchanged = true;
  ASSERT_TRUE(capturer.capture(picture).ok());
  EXPECT_FALSE(picture.changed);
  EXPECT_EQ(screen.reads, 1) << "nothing read again";
  EXPECT_EQ(picture.pixels[0], 1);
  screen.unchanged = false;
  ASSERT_TRUE(capturer.capture(picture).ok());
  EXPECT_TRUE(picture.changed);
  EXPECT_EQ(picture.pixels[0], 2);

  // After a failed step the device is new: its first picture counts as changed, whatever it says.
  screen.failing_step = "copy";
  EXPECT_FALSE(capturer.capture(picture).ok());
  screen.failing_step.clear();
  screen.unchanged = true;
  ASSERT_TRUE(capturer.capture(picture).ok());
  EXPECT_TRUE(picture.changed);

  // A device that lends its surface: no copy at all, and its word on changes is passed on.
  FakeScreen lending;
  lending.surface.assign(8 * 4 * 4, 9);
  ScreenCapturer in_place = capturer_for(lending);
  lending.unchanged = true;
  ASSERT_TRUE(in_place.capture(picture).ok());
  EXPECT_EQ(picture.pixels.data(), lending.surface.data());
  EXPECT_FALSE(picture.changed);
  EXPECT_EQ(lending.reads, 0);
  // A surface of the wrong size is not lent.
  lending.surface.resize(8);
  ASSERT_TRUE(in_place.capture(picture).ok());
  EXPECT_NE(picture.pixels.data(), lending.surface.data());
  EXPECT_EQ(lending.reads, 1);
}

TEST(ScreenCapture, MissingMetricsFallBackTo1024x768AtTheReportedOrigin) {
  FakeScreen screen;
  screen.metrics = {-5, 7, 0, -3};
  ScreenCapturer capturer = capturer_for(screen);
  ScreenFrame frame;
  ASSERT_TRUE(capturer.capture(frame).ok());
  EXPECT_EQ(frame.width, 1024u);
  EXPECT_EQ(frame.height, 768u);
  EXPECT_EQ(screen.calls[0], "surface 1024x768");
  EXPECT_EQ(screen.calls[1], "copy -5,7 1024x768");
}

TEST(ScreenCapture, RefusesADesktopWhoseByteCountWouldOverflow) {
  FakeScreen screen;
  screen.metrics = {0, 0, 2147483647, 2147483647};
  ScreenCapturer capturer = capturer_for(screen);
  ScreenFrame frame;
  const Status huge = capturer.capture(frame);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "screen of 2147483647x2147483647 pixels is too large to capture");
  EXPECT_TRUE(screen.calls.empty()) << "nothing is allocated for it";

  screen.metrics = {0, 0, 32768, 16384};  // exactly 2^31 bytes
  EXPECT_FALSE(capturer_for(screen).capture(frame).ok());
}

TEST(VirtualDesk, MetricsBelowOneBecome1920x1080AtTheReportedOrigin) {
  const VirtualDesk a = desk_from_metrics({-1920, 0, 3840, 1080});
  EXPECT_EQ(a.left, -1920);
  EXPECT_EQ(a.width, 3840);
  const VirtualDesk b = desk_from_metrics({-1920, 5, 0, -1});
  EXPECT_EQ(b.left, -1920);
  EXPECT_EQ(b.top, 5);
  EXPECT_EQ(b.width, 1920);
  EXPECT_EQ(b.height, 1080);
}

}  // namespace
}  // namespace mero
