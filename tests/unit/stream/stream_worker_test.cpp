#include "stream/stream_worker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/net.h"
#include "stream/server_sink.h"
#include "stream/stream_stats.h"
#include "stream_test_support.h"
#include "support/log_capture.h"

namespace mero {
namespace {

using namespace std::chrono_literals;
using test::solid_frame;

// Records what the stream asked of it and answers with `bytes` bytes per picture.
struct EncoderLog {
  std::vector<std::pair<uint32_t, uint32_t>> created;
  std::vector<bool> key_frames;
  std::vector<RowSpan> drawn;
  int fail_on_encode = -1;  // index of the encode call that fails, counted over all encoders
  std::size_t bytes = 100;
};

class FakeEncoder final : public VideoEncoder {
 public:
  FakeEncoder(EncoderLog& log, uint32_t w, uint32_t h) : log_(log), w_(w), h_(h) {}
  uint32_t width() const override { return w_; }
  uint32_t height() const override { return h_; }
  Result<std::span<const uint8_t>> encode(std::span<const uint8_t>, bool key_frame, RowSpan drawn) override {
    const int index = static_cast<int>(log_.key_frames.size());
    log_.key_frames.push_back(key_frame);
    log_.drawn.push_back(drawn);
    if (index == log_.fail_on_encode) return fail("OpenH264 encode: EncodeFrame: unknown reason (2)");
    out_.assign(log_.bytes, key_frame ? 5 : 1);
    return std::span<const uint8_t>(out_);
  }

 private:
  EncoderLog& log_;
  uint32_t w_, h_;
  std::vector<uint8_t> out_;
};

VideoEncoderFactory fake_factory(EncoderLog& log) {
  return [&log](uint32_t w, uint32_t h, uint32_t) -> Result<std::unique_ptr<VideoEncoder>> {
    log.created.emplace_back(w, h);
    return std::unique_ptr<VideoEncoder>(std::make_unique<FakeEncoder>(log, w, h));
  };
}

bool has_message(const test::LogCapture& logs, const std::string& text) {
  for (const auto& m : logs.messages()) {
    if (m == text) return true;
  }
  return false;
}

int count_sleeps(const test::FakeClock& clock, std::chrono::milliseconds d) {
  int n = 0;
  for (auto s : clock.sleeps()) n += s == d;
  return n;
}

TEST(StreamWorker, StaticScreenGoesOutOnceASecondAndAtOnceOnAKeyFrameRequest) {
  test::LogCapture logs;
  test::StreamHarness h;
  EncoderLog enc;
  h.make_h264 = fake_factory(enc);
  const ScreenFrame still = solid_frame(64, 48, 9);
  h.capture = [&](ScreenFrame& f) {
    f = still;
    return Status{};
  };
  bool asked = false;
  h.clock.on_sleep([&](std::chrono::milliseconds) {
    if (!asked && h.elapsed() >= 2500ms) {
      asked = true;
      h.control.keyframe->store(true);
    }
    if (h.elapsed() >= 5000ms) h.control.running->store(false);
  });
  h.run();

  std::vector<long> at;
  for (const auto& p : h.sent) at.push_back(static_cast<long>(p.at.count()));
  ASSERT_EQ(at.size(), 6u) << ::testing::PrintToString(at);
  EXPECT_EQ(at[0], 0);
  EXPECT_GE(at[1] - at[0], 1000);
  EXPECT_LT(at[1] - at[0], 1050);
  EXPECT_GE(at[2] - at[1], 1000);
  // The request at 2.5 s is answered by the next cycle, as a key frame.
  EXPECT_GE(at[3], 2500);
  EXPECT_LT(at[3], 2550);
  EXPECT_EQ(enc.key_frames, (std::vector<bool>{false, false, false, true, false, false}));
  EXPECT_GE(at[4] - at[3], 1000);
  EXPECT_LT(at[4] - at[3], 1050);
  EXPECT_FALSE(h.control.keyframe->load());
  // Unchanged cycles wait 40 ms; cycles that sent wait out the rest of 50 ms.
  EXPECT_EQ(count_sleeps(h.clock, 50ms), 6);
  EXPECT_EQ(count_sleeps(h.clock, 40ms), static_cast<int>(h.clock.sleeps().size()) - 6);
  EXPECT_EQ(enc.created.size(), 1u);
  EXPECT_TRUE(has_message(logs, "Screen streaming thread started (H.264)"));
  EXPECT_TRUE(has_message(logs, "H.264 encoder ready: 64x48 at 2000000 bps"));
  EXPECT_TRUE(has_message(logs, "Screen streaming thread stopped"));
}

// A screen device that lends its surface and says whether anything was drawn since its last
// copy, as the X11 device with DAMAGE does.
struct TrackedScreen {
  std::vector<uint8_t> surface = std::vector<uint8_t>(64 * 48 * 4, 9);
  bool drawn = true;  // something drawn since the last copy
  uint32_t top = 0, bottom = 0;  // rows above and below what was drawn, when the device says
  int copies = 0;
};

class TrackedDevice final : public platform::ScreenDevice {
 public:
  explicit TrackedDevice(TrackedScreen& s) : s_(s) {}
  platform::DeskMetrics metrics() override { return {0, 0, 64, 48}; }
  bool prepare_context() override { return true; }
  bool prepare_surface(uint32_t, uint32_t) override { return true; }
  bool copy_area(int32_t, int32_t, uint32_t, uint32_t) override {
    ++s_.copies;
    unchanged_ = !s_.drawn;
    top_ = s_.top;
    bottom_ = s_.bottom;
    s_.drawn = false;
    s_.top = s_.bottom = 0;
    return true;
  }
  bool read_pixels(std::span<uint8_t>) override { return false; }
  bool unchanged_since_last_copy() const override { return unchanged_; }
  uint32_t rows_unchanged_at_top() const override { return unchanged_ ? 48 : top_; }
  uint32_t rows_unchanged_at_bottom() const override { return unchanged_ ? 48 : bottom_; }
  std::span<const uint8_t> surface_pixels() const override { return s_.surface; }

 private:
  TrackedScreen& s_;
  bool unchanged_ = false;
  uint32_t top_ = 0, bottom_ = 0;
};

TEST(StreamWorker, ScreenKnownUnchangedKeepsTheOncePerSecondPictureAndKeyFramesAndASameRedrawIsNotSent) {
  test::StreamHarness h;
  EncoderLog enc;
  h.make_h264 = fake_factory(enc);
  TrackedScreen screen;
  bool asked = false, redrawn_same = false, recoloured = false;
  h.clock.on_sleep([&](std::chrono::milliseconds) {
    if (!asked && h.elapsed() >= 1500ms) {
      asked = true;
      h.control.keyframe->store(true);
    }
    if (!redrawn_same && h.elapsed() >= 1700ms) {  // rows 20 to 27 drawn, but with the same pixels
      redrawn_same = true;
      screen.drawn = true;
      screen.top = 20;
      screen.bottom = 20;
    }
    if (!recoloured && h.elapsed() >= 1800ms) {  // rows 10 to 39 recoloured
      recoloured = true;
      std::fill(screen.surface.begin() + 10 * 64 * 4, screen.surface.begin() + 40 * 64 * 4, uint8_t{200});
      screen.drawn = true;
      screen.top = 10;
      screen.bottom = 8;
    }
    if (h.elapsed() >= 3000ms) h.control.running->store(false);
  });
  StreamEnvironment env;
  env.clock = &h.clock;
  env.make_h264 = h.make_h264;
  env.open_screen = [&screen]() -> std::unique_ptr<platform::ScreenDevice> {
    return std::make_unique<TrackedDevice>(screen);
  };
  run_stream({}, h.control,
             [&](std::span<const uint8_t> bytes) -> Status {
               h.sent.push_back({h.elapsed(), std::vector<uint8_t>(bytes.begin(), bytes.end())});
               return {};
             },
             env);

  std::vector<long> at;
  for (const auto& p : h.sent) at.push_back(static_cast<long>(p.at.count()));
  // 0 s first picture; 1 s keep-alive; 1.5 s key frame; 1.8 s new colour; 2.8 s keep-alive.
  ASSERT_EQ(at.size(), 5u) << ::testing::PrintToString(at);
  EXPECT_GE(at[1], 1000);
  EXPECT_LT(at[1], 1050);
  EXPECT_GE(at[2], 1500);
  EXPECT_LT(at[2], 1550);
  EXPECT_GE(at[3], 1800);
  EXPECT_LT(at[3], 1850);
  EXPECT_GE(at[4] - at[3], 1000);
  EXPECT_EQ(enc.key_frames, (std::vector<bool>{false, false, true, false, false}));
  // The encoder is told which rows were drawn on since its last picture: all of the first, none
  // of the keep-alive and key frame pictures, and for the new colour both the recoloured rows and
  // those drawn over with the same pixels before.
  EXPECT_EQ(enc.drawn, (std::vector<RowSpan>{RowSpan::all(), RowSpan::none(), RowSpan::none(), RowSpan{10, 40},
                                             RowSpan::none()}));
  EXPECT_GT(screen.copies, 50) << "a copy is asked for every cycle";
}

TEST(StreamWorker, PacesChangingPicturesAt20ASecondAndReportsTheRateEvery30Seconds) {
  test::LogCapture logs;
  test::StreamHarness h;
  EncoderLog enc;
  enc.bytes = 12800;
  h.make_h264 = fake_factory(enc);
  uint8_t shade = 0;
  h.capture = [&](ScreenFrame& f) {
    f = solid_frame(32, 32, ++shade);
    h.clock.advance(10ms);  // what the capture costs
    return Status{};
  };
  h.stop_at(31000ms);
  h.run();

  // 20 pictures a second: every cycle waits out the 40 ms left of its 50.
  for (auto s : h.clock.sleeps()) ASSERT_EQ(s, 40ms);
  std::vector<std::string> rates;
  for (const auto& m : logs.messages()) {
    if (m.rfind("Stream: ", 0) == 0) rates.push_back(m);
  }
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_EQ(rates[0], "Stream: 20.0 fps, 250 KB/s");
}

TEST(StreamRateText, FormatsPicturesPerSecondAndWholeKibibytesPerSecond) {
  EXPECT_EQ(stream_rate_text(600, 600ull * 12800, 30s), "20.0 fps, 250 KB/s");
  EXPECT_EQ(stream_rate_text(0, 0, 30s), "0.0 fps, 0 KB/s");
  EXPECT_EQ(stream_rate_text(1, 1, 31s), "0.0 fps, 0 KB/s");
  EXPECT_EQ(stream_rate_text(4000000000u, ~0ull, 30s), "133333336.0 fps, 4294967295 KB/s");
}

TEST(StreamWorker, TooSmallOrUncreatableH264FallsBackToJpegForTheRestOfTheThread) {
  struct Case {
    uint32_t width, height;
    bool factory_fails;
    std::string warning;
  };
  const Case cases[] = {
      {14, 14, false, "H.264 unavailable (bad frame size 14x14), streaming JPEG instead"},
      {64, 48, true, "H.264 unavailable (OpenH264 init: no encoder), streaming JPEG instead"},
  };
  for (const Case& c : cases) {
    test::LogCapture logs;
    test::StreamHarness h;
    int made = 0;
    h.make_h264 = [&](uint32_t, uint32_t, uint32_t) -> Result<std::unique_ptr<VideoEncoder>> {
      ++made;
      if (c.factory_fails) return fail("OpenH264 init: no encoder");
      return fail("unexpected");
    };
    uint8_t shade = 0;
    h.capture = [&](ScreenFrame& f) {
      f = solid_frame(c.width, c.height, ++shade);
      return Status{};
    };
    h.stop_at(500ms);
    h.run();
    EXPECT_TRUE(has_message(logs, c.warning)) << c.warning;
    EXPECT_EQ(made, c.factory_fails ? 1 : 0);
    ASSERT_FALSE(h.sent.empty());
    for (const auto& p : h.sent) {
      ASSERT_GE(p.bytes.size(), 2u);
      EXPECT_EQ(p.bytes[0], 0xFF);
      EXPECT_EQ(p.bytes[1], 0xD8);
    }
    // The fallback cycle itself does not pause: the first JPEG goes out at time 0.
    EXPECT_EQ(h.sent[0].at, 0ms);
  }
}

TEST(StreamWorker, EncoderFailureDropsTheEncoderPausesAndStaysOnH264) {
  test::LogCapture logs;
  test::StreamHarness h;
  EncoderLog enc;
  enc.fail_on_encode = 1;
  h.make_h264 = fake_factory(enc);
  uint8_t shade = 0;
  h.capture = [&](ScreenFrame& f) {
    f = solid_frame(64, 48, ++shade);
    return Status{};
  };
  h.stop_at(300ms);
  h.run();
  EXPECT_TRUE(has_message(logs, "OpenH264 encode: EncodeFrame: unknown reason (2)"));
  EXPECT_EQ(count_sleeps(h.clock, 200ms), 1);
  EXPECT_EQ(enc.created.size(), 2u);
  for (const auto& p : h.sent) EXPECT_NE(p.bytes[0], 0xFF) << "still H.264";
  EXPECT_GE(h.sent.size(), 2u);
}

TEST(StreamWorker, WrongBufferLengthIsAnEncodeFailure) {
  test::LogCapture logs;
  test::StreamHarness h;
  EncoderLog enc;
  h.make_h264 = fake_factory(enc);
  h.capture = [&](ScreenFrame& f) {
    f = solid_frame(64, 64, 3);
    f.pixels.resize(100);
    return Status{};
  };
  h.stop_at(150ms);
  h.run();
  EXPECT_TRUE(has_message(logs, "frame is 100 bytes, expected 16384"));
  EXPECT_TRUE(h.sent.empty());
  EXPECT_TRUE(enc.key_frames.empty()) << "the encoder never saw the short buffer";
}

TEST(StreamWorker, ResolutionChangeMakesANewEncoderOfTheNewSize) {
  test::LogCapture logs;
  test::StreamHarness h;
  EncoderLog enc;
  h.make_h264 = fake_factory(enc);
  int captures = 0;
  h.capture = [&](ScreenFrame& f) {
    ++captures;
    f = captures <= 3 ? solid_frame(640, 480, static_cast<uint8_t>(captures))
                      : solid_frame(800, 600, static_cast<uint8_t>(captures));
    return Status{};
  };
  h.stop_at(300ms);
  h.run(StreamSettings{1920, 3'000'000, StreamCodec::H264});
  ASSERT_EQ(enc.created.size(), 2u);
  EXPECT_EQ(enc.created[0], std::make_pair(640u, 480u));
  EXPECT_EQ(enc.created[1], std::make_pair(800u, 600u));
  EXPECT_TRUE(has_message(logs, "H.264 encoder ready: 800x600 at 3000000 bps"));
}

TEST(StreamWorker, CaptureFailureIsLoggedAndRetriedAfterHalfASecond) {
  test::LogCapture logs;
  test::StreamHarness h;
  EncoderLog enc;
  h.make_h264 = fake_factory(enc);
  int captures = 0;
  h.capture = [&](ScreenFrame& f) -> Status {
    if (++captures == 1) return fail("BitBlt failed");
    f = solid_frame(64, 48, static_cast<uint8_t>(captures));
    return {};
  };
  h.stop_at(600ms);
  h.run();
  EXPECT_TRUE(has_message(logs, "Screen capture failed: BitBlt failed"));
  EXPECT_EQ(h.clock.sleeps().front(), 500ms);
  ASSERT_FALSE(h.sent.empty());
  EXPECT_EQ(h.sent[0].at, 500ms);
}

// The secure desktop (sign-in screen, UAC prompt) makes every capture fail for hours: the
// failure is written once, then as a count at most once a minute, and again at once after the
// capture has recovered.
TEST(StreamWorker, CaptureFailuresThatRepeatAreCountedNotWrittenEachTime) {
  test::LogCapture logs;
  test::StreamHarness h;
  EncoderLog enc;
  h.make_h264 = fake_factory(enc);
  int captures = 0;
  h.capture = [&](ScreenFrame& f) -> Status {
    ++captures;
    const auto t = h.elapsed();
    if (t < 1h || (t >= 1h + 10s && t < 1h + 20s)) return fail("BitBlt failed");
    f = solid_frame(64, 48, static_cast<uint8_t>(captures));
    return {};
  };
  h.stop_at(1h + 30s);
  h.run();

  std::vector<std::string> failures;
  for (const auto& m : logs.messages()) {
    if (m.rfind("Screen capture failed", 0) == 0) failures.push_back(m);
  }
  // 7,200 failures in the first hour: the first line, then one count per minute.
  ASSERT_GE(failures.size(), 61u);
  EXPECT_LE(failures.size(), 64u);
  EXPECT_EQ(failures[0], "Screen capture failed: BitBlt failed");
  EXPECT_EQ(failures[1], "Screen capture failed: BitBlt failed (repeated 120 times in 60 s)");
  const auto again = std::find(failures.begin() + 1, failures.end(), "Screen capture failed: BitBlt failed");
  ASSERT_NE(again, failures.end()) << "the failure after the recovery is written at once";
  // No failure is lost: the first line of each run plus every count adds up to all failures.
  uint64_t counted = 0;
  for (const auto& m : failures) {
    const auto open = m.find("(repeated ");
    counted += open == std::string::npos ? 1 : std::stoull(m.substr(open + 10));
  }
  EXPECT_EQ(counted, 7200u + 20u);
}

TEST(StreamWorker, SinkFailureEndsTheThreadAndClearsTheRunningFlag) {
  test::LogCapture logs;
  test::StreamHarness h;
  EncoderLog enc;
  h.make_h264 = fake_factory(enc);
  uint8_t shade = 0;
  h.capture = [&](ScreenFrame& f) {
    f = solid_frame(64, 48, ++shade);
    return Status{};
  };
  h.on_send = [&](const test::SentPicture&) -> Status {
    if (h.sent.size() == 2) return fail("Broken pipe");
    return {};
  };
  h.stop_at(10s);  // never reached
  h.run();
  EXPECT_EQ(h.sent.size(), 2u);
  EXPECT_FALSE(h.control.running->load());
  const auto messages = logs.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "Stream send failed, stopping stream thread");
  EXPECT_EQ(messages.back(), "Screen streaming thread stopped");
}

TEST(StartStream, StartsOneThreadAndLaterStartsOnlyAskForAKeyFrame) {
  test::LogCapture logs;
  test::FakeClock clock;
  StreamControl control{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  std::vector<std::function<void()>> spawned;
  EncoderLog enc;
  StreamEnvironment env;
  env.clock = &clock;
  env.make_h264 = fake_factory(enc);
  uint8_t shade = 0;
  env.capture = [&](ScreenFrame& f) {
    f = solid_frame(64, 48, ++shade);
    return Status{};
  };
  env.spawn = [&](std::function<void()> body) { spawned.push_back(std::move(body)); };
  int pictures = 0;
  auto sink = [&](std::span<const uint8_t>) {
    if (++pictures == 3) control.running->store(false);
    return Status{};
  };

  start_stream({}, control, sink, env);
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_TRUE(control.running->load());
  EXPECT_TRUE(control.keyframe->load());

  control.keyframe->store(false);
  start_stream(StreamSettings{640, 500'000, StreamCodec::Jpeg}, control, sink, env);
  EXPECT_EQ(spawned.size(), 1u) << "a start while streaming starts nothing";
  EXPECT_TRUE(control.keyframe->load());

  // "stop" and at once "start": the first thread has not looked at the flag in between.
  control.running->store(false);
  start_stream({}, control, sink, env);
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_TRUE(control.running->load());

  spawned[0]();  // superseded: ends at once without a picture
  EXPECT_EQ(pictures, 0);
  EXPECT_TRUE(control.running->load()) << "and leaves its successor's flag alone";
  spawned[1]();
  EXPECT_EQ(pictures, 3);
}

TEST(ServerSink, WritesEachPictureAsOneKindOneFrame) {
  auto pair = net::stream_pair();
  ASSERT_TRUE(pair.ok());
  auto writer = std::make_shared<ServerWriter>(std::move(pair->first));
  FrameSink sink = server_sink(writer);
  const std::vector<uint8_t> picture = {0, 0, 0, 1, 0x65, 0xAA};
  ASSERT_TRUE(sink(picture).ok());
  std::vector<uint8_t> got(5 + picture.size());
  std::size_t have = 0;
  while (have < got.size()) {
    auto n = pair->second.read_some(std::span<uint8_t>(got).subspan(have));
    ASSERT_TRUE(n.ok() && *n > 0);
    have += *n;
  }
  const std::vector<uint8_t> want = {1, 0, 0, 0, 6, 0, 0, 0, 1, 0x65, 0xAA};
  EXPECT_EQ(got, want);

  pair->second.close();
  Status last;
  for (int i = 0; i < 100 && last.ok(); ++i) last = sink(picture);
  EXPECT_FALSE(last.ok()) << "a closed connection makes the sink fail";
}

}  // namespace
}  // namespace mero
