// Capture and input against a real X server (Xvfb): what the agent captures is what was drawn,
// and what it injects reaches X clients at the right place.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "input/remote_input.h"
#include "screen/screen_capture.h"
#include "screen/virtual_desk.h"
#include "screenshot/screenshot.h"
#include "util/clock.h"
#include "xvfb_server.h"

// X headers last: they define macros (None, Bool, Status) that clash with C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Bool
#undef Status

namespace mero {
namespace {

constexpr unsigned long RED = 0xFF0000, GREEN = 0x00FF00, BACKGROUND = 0x203040;

// A plain X client of the test's own.
class TestClient {
 public:
  explicit TestClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~TestClient() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }

  Window solid_window(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    const Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    return win;
  }

  void root_background(unsigned long rgb) {
    XSetWindowBackground(dpy_, DefaultRootWindow(dpy_), rgb);
    XClearWindow(dpy_, DefaultRootWindow(dpy_));
    XSync(dpy_, False);
  }

  std::pair<int, int> pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

 private:
  Display* dpy_;
};

// A focused full-screen window on a thread of its own that records the key and button events it
// gets, handling keyboard map changes as any X application does.
class EventRecorder {
 public:
  struct Event {
    int type;
    unsigned button;
    int x, y;
    KeySym keysym;
  };

  explicit EventRecorder(const std::string& display) {
    thread_ = std::thread([this, display] { pump(display); });
    std::unique_lock lock(lock_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~EventRecorder() {
    stop_ = true;
    thread_.join();
  }

  // Waits until no event came for a while, then returns all of them.
  std::vector<Event> settle() {
    std::size_t count = SIZE_MAX;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      std::lock_guard guard(lock_);
      if (events_.size() == count) break;
      count = events_.size();
    }
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  void pump(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BACKGROUND;
    a.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask;
    const Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 640, 480, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    XSync(dpy, False);
    {
      std::lock_guard guard(lock_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    while (!stop_) {
      if (XPending(dpy) == 0) {
        poll(&p, 1, 10);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
      } else if (ev.type == KeyPress) {
        char text[16];
        KeySym sym = NoSymbol;
        XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
        std::lock_guard guard(lock_);
        events_.push_back({KeyPress, 0, ev.xkey.x_root, ev.xkey.y_root, sym});
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        std::lock_guard guard(lock_);
        events_.push_back({ev.type, ev.xbutton.button, ev.xbutton.x_root, ev.xbutton.y_root, NoSymbol});
      }
    }
    XCloseDisplay(dpy);
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<Event> events_;
};

// The character a key symbol stands for, as the recorder saw it.
uint32_t char_of(KeySym sym) {
  if (sym == XK_Return) return '\n';
  if (sym == XK_Escape) return 0x1B;
  if (sym >= 0x01000000 && sym <= 0x0110FFFF) return static_cast<uint32_t>(sym - 0x01000000);
  if (sym < 0x100) return static_cast<uint32_t>(sym);
  return 0xFFFFFFFF;
}

struct Pixel {
  uint8_t b, g, r;
};
Pixel pixel_at(const ScreenFrame& f, uint32_t x, uint32_t y) {
  const uint8_t* p = &f.pixels[(std::size_t{y} * f.width + x) * 4];
  return {p[0], p[1], p[2]};
}
void expect_colour(const ScreenFrame& f, uint32_t x, uint32_t y, unsigned long rgb) {
  const Pixel p = pixel_at(f, x, y);
  EXPECT_EQ(p.r, (rgb >> 16) & 0xFF) << "red at " << x << "," << y;
  EXPECT_EQ(p.g, (rgb >> 8) & 0xFF) << "green at " << x << "," << y;
  EXPECT_EQ(p.b, rgb & 0xFF) << "blue at " << x << "," << y;
}

class XvfbTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& extra = {}) {
    server_ = test::XvfbServer::start("640x480x24", extra);
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    setenv("DISPLAY", server_->display().c_str(), 1);
    client_ = std::make_unique<TestClient>(server_->display());
    ASSERT_NE(client_->dpy(), nullptr);
  }
  void SetUp() override { start(); }
  void TearDown() override {
    client_.reset();
    server_.reset();
    unsetenv("DISPLAY");
  }
  // Two monitors side by side at (100,50), 200 × 150 each: a desktop that starts off the origin.
  void split_monitors() {
    ASSERT_EQ(server_->run("xrandr --setmonitor left 200/50x150/40+100+50 screen && "
                           "xrandr --setmonitor right 200/50x150/40+300+50 none"),
              0);
  }

  std::unique_ptr<test::XvfbServer> server_;
  std::unique_ptr<TestClient> client_;
};

class XvfbCapture : public XvfbTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Without MIT-SHM the capture takes plain images.
    if (GetParam()) {
      start();
    } else {
      start({"-extension", "MIT-SHM"});
    }
  }
};

TEST_P(XvfbCapture, CapturedFrameShowsWhatWasDrawnWhereItWasDrawn) {
  client_->root_background(BACKGROUND);
  client_->solid_window(100, 50, 40, 30, RED);
  client_->solid_window(300, 180, 20, 10, GREEN);

  const VirtualDesk desk = virtual_desk();
  EXPECT_EQ(desk.left, 0);
  EXPECT_EQ(desk.width, 640);
  EXPECT_EQ(desk.height, 480);

  ScreenCapturer capturer;
  for (int round = 0; round < 2; ++round) {  // the second capture reuses the connection and surface
    ScreenFrame frame;
    ASSERT_TRUE(capturer.capture(frame).ok());
    ASSERT_EQ(frame.width, 640u);
    ASSERT_EQ(frame.height, 480u);
    expect_colour(frame, 5, 5, BACKGROUND);
    expect_colour(frame, 100, 50, RED);
    expect_colour(frame, 139, 79, RED);
    expect_colour(frame, 99, 50, BACKGROUND);
    expect_colour(frame, 140, 79, BACKGROUND);
    expect_colour(frame, 310, 185, GREEN);
  }

  // Split into two monitors: the desktop is their bounding box, and (0,0) of the frame is its corner.
  split_monitors();
  const VirtualDesk split = virtual_desk();
  EXPECT_EQ(split.left, 100);
  EXPECT_EQ(split.top, 50);
  EXPECT_EQ(split.width, 400);
  EXPECT_EQ(split.height, 150);
  ScreenFrame frame;
  ASSERT_TRUE(capturer.capture(frame).ok());
  ASSERT_EQ(frame.width, 400u);
  ASSERT_EQ(frame.height, 150u);
  expect_colour(frame, 0, 0, RED);
  expect_colour(frame, 39, 29, RED);
  expect_colour(frame, 40, 0, BACKGROUND);
  expect_colour(frame, 210, 135, GREEN);
  expect_colour(frame, 210, 149, BACKGROUND);
}

INSTANTIATE_TEST_SUITE_P(SharedMemoryOrPlain, XvfbCapture, ::testing::Values(true, false));

// Captures read in place, with and without the server telling what was drawn: whatever the
// capture skips or copies, its picture is always what a fresh full capture shows, and it reports
// "unchanged" only when nothing was drawn.
struct ChangeCase {
  const char* name;
  std::vector<std::string> server_args;
  bool tracks_drawing;
};

class XvfbChanges : public XvfbTest, public ::testing::WithParamInterface<ChangeCase> {
 protected:
  void SetUp() override { start(GetParam().server_args); }

  // The picture of `capturer` equals a fresh capture of a new connection, byte for byte in the
  // colour bytes.
  void expect_same_as_fresh_capture(const CapturedPicture& picture) {
    ScreenCapturer fresh;
    ScreenFrame frame;
    ASSERT_TRUE(fresh.capture(frame).ok());
    ASSERT_EQ(picture.width, frame.width);
    ASSERT_EQ(picture.height, frame.height);
    ASSERT_EQ(picture.pixels.size(), frame.pixels.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
      differing += std::memcmp(&picture.pixels[i], &frame.pixels[i], 3) != 0 ? 1 : 0;
    }
    EXPECT_EQ(differing, 0u) << "pixels differ from a fresh capture";
    // The rows it reports as they were, at the top and at the bottom, hold the previous capture's
    // pixels.
    if (picture.pixels.size() == previous_.size()) {
      const auto row_bytes = static_cast<std::ptrdiff_t>(picture.width) * 4;
      const auto top = picture.unchanged_rows * row_bytes, bottom = picture.unchanged_rows_below * row_bytes;
      EXPECT_TRUE(std::equal(picture.pixels.begin(), picture.pixels.begin() + top, previous_.begin()));
      EXPECT_TRUE(std::equal(picture.pixels.end() - bottom, picture.pixels.end(), previous_.end() - bottom));
    } else {
      EXPECT_EQ(picture.unchanged_rows, 0u) << "a picture of another size";
      EXPECT_EQ(picture.unchanged_rows_below, 0u) << "a picture of another size";
    }
    EXPECT_EQ(picture.unchanged_rows == picture.height, !picture.changed);
    EXPECT_EQ(picture.unchanged_rows_below == picture.height, !picture.changed);
    previous_.assign(picture.pixels.begin(), picture.pixels.end());
  }

  std::vector<uint8_t> previous_;
};

TEST_P(XvfbChanges, UnchangedOnlyWhenNothingWasDrawnAndThePictureAlwaysMatchesAFreshCapture) {
  const bool tracks = GetParam().tracks_drawing;
  client_->root_background(BACKGROUND);
  ScreenCapturer capturer;
  CapturedPicture picture;
  ASSERT_TRUE(capturer.capture(picture).ok());
  EXPECT_TRUE(picture.changed) << "the first capture";
  expect_same_as_fresh_capture(picture);

  ASSERT_TRUE(capturer.capture(picture).ok());
  EXPECT_EQ(picture.changed, !tracks) << "nothing was drawn";
  expect_same_as_fresh_capture(picture);

  // A window in the middle rows: only those rows need copying, the rest must stay right.
  const Window red = client_->solid_window(100, 200, 40, 30, RED);
  ASSERT_TRUE(capturer.capture(picture).ok());
  EXPECT_TRUE(picture.changed) << "a window was mapped";
  EXPECT_EQ(picture.unchanged_rows, tracks ? 200u : 0u) << "the rows above the window";
  EXPECT_EQ(picture.unchanged_rows_below, tracks ? 250u : 0u) << "the rows below the window";
  expect_same_as_fresh_capture(picture);

  // Drawing into a window (not the root) and moving it.
  GC gc = XCreateGC(client_->dpy(), red, 0, nullptr);
  XSetForeground(client_->dpy(), gc, GREEN);
  XFillRectangle(client_->dpy(), red, gc, 5, 5, 10, 10);
  XFreeGC(client_->dpy(), gc);
  XSync(client_->dpy(), False);
  ASSERT_TRUE(capturer.capture(picture).ok());
  EXPECT_TRUE(picture.changed) << "drawn into a window";
  expect_same_as_fresh_capture(picture);
  XMoveWindow(client_->dpy(), red, 300, 10);
  XSync(client_->dpy(), False);
  ASSERT_TRUE(capturer.capture(picture).ok());
  EXPECT_TRUE(picture.changed) << "a window moved";
  expect_same_as_fresh_capture(picture);

  ASSERT_TRUE(capturer.capture(picture).ok());
  EXPECT_EQ(picture.changed, !tracks) << "still again";
  expect_same_as_fresh_capture(picture);

  // The last row and the last column.
  client_->solid_window(639, 0, 1, 480, GREEN);
  client_->solid_window(0, 479, 640, 1, RED);
  ASSERT_TRUE(capturer.capture(picture).ok());
  EXPECT_TRUE(picture.changed);
  expect_same_as_fresh_capture(picture);

  // A desktop of another size starts over with a whole copy.
  split_monitors();
  ASSERT_TRUE(capturer.capture(picture).ok());
  EXPECT_TRUE(picture.changed) << "the desktop changed";
  expect_same_as_fresh_capture(picture);
}

INSTANTIATE_TEST_SUITE_P(
    ServerExtensions, XvfbChanges,
    ::testing::Values(ChangeCase{"SharedMemoryAndDamage", {}, true},
                      ChangeCase{"NoDamage", {"-extension", "DAMAGE"}, false},
                      ChangeCase{"NoSharedMemory", {"-extension", "MIT-SHM"}, false}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST_F(XvfbTest, ScreenshotIsAJpegOfTheDesktop) {
  const auto jpeg = take_screenshot(320);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error();
  ASSERT_GT(jpeg->size(), 100u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
}

TEST_F(XvfbTest, LosingTheServerIsACaptureFailureNotTheEndOfTheProcess) {
  ScreenCapturer capturer;
  ScreenFrame frame;
  ASSERT_TRUE(capturer.capture(frame).ok());
  client_.reset();
  server_->kill();
  const mero::Status lost = capturer.capture(frame);
  ASSERT_FALSE(lost.ok());
  const mero::Status again = capturer.capture(frame);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "GetDC failed");
  const VirtualDesk desk = virtual_desk();
  EXPECT_EQ(desk.width, 1920);
  EXPECT_EQ(desk.height, 1080);
  const auto injector = input::open_input_injector();
  EXPECT_EQ(input::tap(1, 1, std::nullopt, desk, *injector, system_clock()),
            "target=(1,1) cursor=(0, 0) desk=(0,0 1920x1080) sent move=(0, 107) down=(0, 107) up=(0, 107)");
}

TEST_F(XvfbTest, TapPutsThePointerOnTheMappedPixelAndClicks) {
  split_monitors();
  EventRecorder recorder(server_->display());
  const VirtualDesk desk = virtual_desk();
  const struct {
    int32_t x, y;
    std::optional<std::string> button;
    unsigned x_button;
    int want_x, want_y;
  } cases[] = {
      {200, 100, std::nullopt, 1, 300, 150},
      {0, 0, "right", 3, 100, 50},
      {399, 149, "middle", 2, 499, 199},
      {-50, 5000, "RIGHT", 1, 100, 199},  // clamped to the desktop; capitals click the left button
  };
  for (const auto& c : cases) {
    const auto injector = input::open_input_injector();
    const std::string detail = input::tap(c.x, c.y, c.button, desk, *injector, system_clock());
    EXPECT_EQ(client_->pointer(), std::make_pair(c.want_x, c.want_y));
    if (c.x == 200) {
      EXPECT_EQ(detail,
                "target=(300,150) cursor=(300, 150) desk=(100,50 400x150) sent move=(1, 0) down=(1, 0) up=(1, 0)");
    }
  }
  const auto events = recorder.settle();
  ASSERT_EQ(events.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[2 * i].type, ButtonPress);
    EXPECT_EQ(events[2 * i + 1].type, ButtonRelease);
    EXPECT_EQ(events[2 * i].button, cases[i].x_button);
    EXPECT_EQ(events[2 * i].x, cases[i].want_x);
    EXPECT_EQ(events[2 * i].y, cases[i].want_y);
  }
}

// Forwards to the real injector and notes where the X pointer is after every pointer event.
class PointerTrail final : public input::InputInjector {
 public:
  PointerTrail(input::InputInjector& real, TestClient& client) : real_(real), client_(client) {}
  input::InjectResult pointer(const input::PointerEvent& e) override {
    const input::InjectResult r = real_.pointer(e);
    if (e.change == input::ButtonChange::Unchanged) moves.push_back(client_.pointer());
    return r;
  }
  std::optional<input::CursorPosition> cursor_position() override { return real_.cursor_position(); }
  void text_unit(uint16_t unit, bool release) override { real_.text_unit(unit, release); }
  void key(input::NamedKey key, bool release) override { real_.key(key, release); }
  void wheel(int32_t delta) override { real_.wheel(delta); }
  std::vector<std::pair<int, int>> moves;

 private:
  input::InputInjector& real_;
  TestClient& client_;
};

TEST_F(XvfbTest, SwipeDragsThroughTheTruncatedTwelfths) {
  EventRecorder recorder(server_->display());
  const auto real = input::open_input_injector();
  PointerTrail trail(*real, *client_);
  const std::string detail = input::swipe(0, 0, 10, 0, virtual_desk(), trail, system_clock());
  EXPECT_EQ(detail, "(0,0)->(10,0) down=(1, 0) up=(1, 0)");
  std::vector<int> xs;
  for (const auto& [x, y] : trail.moves) {
    xs.push_back(x);
    EXPECT_EQ(y, 0);
  }
  // The first move to the start, then the twelve steps.
  EXPECT_EQ(xs, (std::vector<int>{0, 0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10}));
  const auto events = recorder.settle();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, ButtonPress);
  EXPECT_EQ(events[0].x, 0);
  EXPECT_EQ(events[1].type, ButtonRelease);
  EXPECT_EQ(events[1].x, 10);
}

TEST_F(XvfbTest, TypedTextAndNamedKeysReachTheFocusedClientAndTheKeyMapIsRestored) {
  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(client_->dpy(), &min_code, &max_code);
  auto keymap = [&] {
    KeySym* syms = XGetKeyboardMapping(client_->dpy(), static_cast<KeyCode>(min_code), max_code - min_code + 1,
                                       &per_code);
    std::vector<KeySym> out(syms, syms + (max_code - min_code + 1) * per_code);
    XFree(syms);
    return out;
  };
  const std::vector<KeySym> before = keymap();

  EventRecorder recorder(server_->display());
  {
    const auto injector = input::open_input_injector();
    // Upper case, a Latin-1 letter, a BMP symbol missing from the map, an emoji, punctuation.
    input::type_text("H\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80!", *injector, system_clock());
  }
  // More characters missing from the map than there are spare key codes: codes are reused.
  const std::u32string many = U"\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d\u5341\u767e\u5343\u4e07\u4e00";
  std::string many_utf8;
  for (const char32_t c : many) {
    many_utf8 += static_cast<char>(0xE0 | (c >> 12));
    many_utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    many_utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  {
    const auto injector = input::open_input_injector();
    input::type_text(many_utf8, *injector, system_clock());
  }
  for (const char* name : {"Enter", "escape", "nope"}) {
    const auto injector = input::open_input_injector();
    input::press_key(name, *injector);
  }
  const auto events = recorder.settle();
  std::vector<uint32_t> typed;
  for (const auto& e : events) {
    if (e.type == KeyPress && !IsModifierKey(e.keysym)) typed.push_back(char_of(e.keysym));
  }
  std::vector<uint32_t> want = {'H', 0xE9, 0x20AC, 0x1F600, '!'};
  want.insert(want.end(), many.begin(), many.end());
  want.insert(want.end(), {'\n', 0x1B});
  EXPECT_EQ(typed, want);
  EXPECT_EQ(keymap(), before) << "every borrowed key code is given back";
}

TEST_F(XvfbTest, WheelScrollClicksButtonsFourAndFive) {
  EventRecorder recorder(server_->display());
  for (const int32_t amount : {240, -120, 0, 30}) {
    const auto injector = input::open_input_injector();
    input::scroll(amount, *injector);
  }
  std::vector<unsigned> presses;
  for (const auto& e : recorder.settle()) {
    if (e.type == ButtonPress) presses.push_back(e.button);
  }
  EXPECT_EQ(presses, (std::vector<unsigned>{4, 4, 5, 4}));
}

}  // namespace
}  // namespace mero
