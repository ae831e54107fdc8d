#include "input/remote_input.h"

#include <gtest/gtest.h>

#include <climits>
#include <variant>

#include "support/fake_clock.h"

namespace mero::input {
namespace {

using namespace std::chrono_literals;

// Everything the core sent, in order, with the fake time it was sent at.
struct Sent {
  std::chrono::milliseconds at;
  std::string what;  // "move", "press", "release", "unit down", "unit up", "key down", "key up", "wheel"
  uint32_t x = 0, y = 0;
  PointerButton button = PointerButton::Left;
  uint32_t value = 0;  // code unit, key or wheel delta
};

class FakeInjector final : public InputInjector {
 public:
  explicit FakeInjector(test::FakeClock& clock) : clock_(clock) {}

  InjectResult pointer(const PointerEvent& e) override {
    const char* what = e.change == ButtonChange::Press     ? "press"
                       : e.change == ButtonChange::Release ? "release"
                                                           : "move";
    log.push_back({now(), what, e.x, e.y, e.button, 0});
    return result;
  }
  std::optional<CursorPosition> cursor_position() override { return cursor; }
  void text_unit(uint16_t unit, bool release) override {
    log.push_back({now(), release ? "unit up" : "unit down", 0, 0, PointerButton::Left, unit});
  }
  void key(NamedKey key, bool release) override {
    log.push_back({now(), release ? "key up" : "key down", 0, 0, PointerButton::Left, static_cast<uint32_t>(key)});
  }
  void wheel(int32_t delta) override {
    log.push_back({now(), "wheel", 0, 0, PointerButton::Left, static_cast<uint32_t>(delta)});
  }

  std::vector<Sent> log;
  InjectResult result{1, 0};
  std::optional<CursorPosition> cursor;

 private:
  std::chrono::milliseconds now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - std::chrono::steady_clock::time_point{});
  }
  test::FakeClock& clock_;
};

const VirtualDesk DESK{0, 0, 1920, 1080};

TEST(NormalisedCoordinate, ClampsToTheDesktopAndRoundsUp) {
  const struct {
    int32_t value, extent;
    uint32_t want;
  } cases[] = {
      {-5, 1920, 0},       {0, 1920, 0},     {5000, 1920, 65502},    {1919, 1920, 65502},
      {960, 1920, 32768},  {1, 1920, 35},    {INT32_MAX, 1080, 65476}, {INT32_MIN, 1080, 0},
      {7, 1, 0},           {7, 0, 0},        {7, -100, 0},           {INT32_MAX, INT32_MAX, 65536},  // wider than 65536 pixels: the formula reaches 65536
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalised_coordinate(c.value, c.extent), c.want) << c.value << " of " << c.extent;
  }
}

TEST(Tap, MovesWaitsPressesWaitsReleasesAtOnePointWithTheChosenButton) {
  const struct {
    std::optional<std::string> name;
    PointerButton want;
  } buttons[] = {
      {std::nullopt, PointerButton::Left}, {"left", PointerButton::Left},     {"right", PointerButton::Right},
      {"middle", PointerButton::Middle},   {"RIGHT", PointerButton::Left},    {"Middle", PointerButton::Left},
      {std::string("right\0", 6), PointerButton::Left},
  };
  for (const auto& b : buttons) {
    test::FakeClock clock;
    FakeInjector injector(clock);
    tap(-5, 10, b.name, DESK, injector, clock);
    ASSERT_EQ(injector.log.size(), 3u);
    const uint32_t ny = normalised_coordinate(10, 1080);
    EXPECT_EQ(injector.log[0].what, "move");
    EXPECT_EQ(injector.log[1].what, "press");
    EXPECT_EQ(injector.log[2].what, "release");
    for (const Sent& s : injector.log) {
      EXPECT_EQ(s.x, 0u) << "a negative x presses at the left edge";
      EXPECT_EQ(s.y, ny);
    }
    EXPECT_EQ(injector.log[1].button, b.want);
    EXPECT_EQ(injector.log[2].button, b.want);
    EXPECT_EQ(injector.log[1].at, 30ms);
    EXPECT_EQ(injector.log[2].at, 90ms);
  }
}

TEST(Tap, DetailReportsTargetCursorDeskAndEachResult) {
  test::FakeClock clock;
  FakeInjector injector(clock);
  const VirtualDesk left_monitor{-1920, 0, 3840, 1080};
  injector.cursor = CursorPosition{-1920, 0};
  EXPECT_EQ(tap(0, 0, std::nullopt, left_monitor, injector, clock),
            "target=(-1920,0) cursor=(-1920, 0) desk=(-1920,0 3840x1080) sent move=(1, 0) down=(1, 0) up=(1, 0)");
  EXPECT_EQ(injector.log[0].x, 0u) << "0 is the left edge of the whole desktop";

  injector.cursor.reset();
  injector.result = {0, 5};
  EXPECT_EQ(tap(INT32_MAX, INT32_MIN, "x", DESK, injector, clock),
            "target=(2147483647,-2147483648) cursor=(0, 0) desk=(0,0 1920x1080) sent move=(0, 5) down=(0, 5) "
            "up=(0, 5)");
}

TEST(Swipe, PressesMovesInTwelveTruncatedStepsAndReleasesAtTheEnd) {
  test::FakeClock clock;
  FakeInjector injector(clock);
  const std::string detail = swipe(0, 0, 10, 0, DESK, injector, clock);
  EXPECT_EQ(detail, "(0,0)->(10,0) down=(1, 0) up=(1, 0)");
  ASSERT_EQ(injector.log.size(), 15u);
  EXPECT_EQ(injector.log[0].what, "move");
  EXPECT_EQ(injector.log[0].at, 0ms);
  EXPECT_EQ(injector.log[1].what, "press");
  EXPECT_EQ(injector.log[1].at, 20ms);
  const int32_t path[12] = {0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10};
  for (int i = 0; i < 12; ++i) {
    const Sent& s = injector.log[2 + i];
    EXPECT_EQ(s.what, "move");
    EXPECT_EQ(s.x, normalised_coordinate(path[i], 1920)) << "step " << i + 1;
    EXPECT_EQ(s.at, 20ms + 18ms * i);
  }
  EXPECT_EQ(injector.log[14].what, "release");
  EXPECT_EQ(injector.log[14].x, normalised_coordinate(10, 1920));
  EXPECT_EQ(injector.log[14].at, 20ms + 18ms * 12) << "the last step is followed by its 18 ms too";
}

TEST(Swipe, StaysOnAStraightLineBetweenExtremeCoordinates) {
  test::FakeClock clock;
  FakeInjector injector(clock);
  const VirtualDesk desk{100, 50, 1920, 1080};
  const std::string detail = swipe(INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, desk, injector, clock);
  EXPECT_EQ(detail, "(-2147483548,2147483697)->(2147483747,-2147483598) down=(1, 0) up=(1, 0)");
  uint32_t last_x = 0;
  for (std::size_t i = 2; i < 14; ++i) {
    EXPECT_GE(injector.log[i].x, last_x) << "x only moves right";
    last_x = injector.log[i].x;
  }
  EXPECT_EQ(injector.log[13].x, 65502u);
  EXPECT_EQ(injector.log[13].y, 0u);

  FakeInjector still(clock);
  swipe(100, 100, 100, 100, DESK, still, clock);
  ASSERT_EQ(still.log.size(), 15u);
  for (const Sent& s : still.log) EXPECT_EQ(s.x, normalised_coordinate(100, 1920));
}

TEST(TypeText, SendsEachUtf16UnitAsPressAndReleaseThenWaits12ms) {
  test::FakeClock clock;
  FakeInjector injector(clock);
  // a, é, an emoji (two surrogates), NUL, line feed.
  type_text(std::string("a\xC3\xA9\xF0\x9F\x98\x80\0\n", 9), injector, clock);
  const uint32_t units[] = {'a', 0xE9, 0xD83D, 0xDE00, 0x00, 0x0A};
  ASSERT_EQ(injector.log.size(), 12u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(injector.log[2 * i].what, "unit down");
    EXPECT_EQ(injector.log[2 * i + 1].what, "unit up");
    EXPECT_EQ(injector.log[2 * i].value, units[i]);
    EXPECT_EQ(injector.log[2 * i + 1].value, units[i]);
    EXPECT_EQ(injector.log[2 * i].at, 12ms * i);
    EXPECT_EQ(injector.log[2 * i + 1].at, 12ms * i) << "no pause between press and release";
  }
  EXPECT_EQ(clock.sleeps().size(), 6u);

  FakeInjector empty(clock);
  type_text("", empty, clock);
  EXPECT_TRUE(empty.log.empty());

  FakeInjector broken(clock);
  type_text("\xFF" "b", broken, clock);  // ill-formed bytes type as U+FFFD
  ASSERT_EQ(broken.log.size(), 4u);
  EXPECT_EQ(broken.log[0].value, 0xFFFDu);
  EXPECT_EQ(broken.log[2].value, static_cast<uint32_t>('b'));
}

TEST(PressKey, KnownNamesInAnyCasePressAndReleaseOthersSendNothing) {
  const struct {
    std::string name;
    std::optional<NamedKey> want;
  } cases[] = {
      {"enter", NamedKey::Enter}, {"Enter", NamedKey::Enter}, {"ENTER", NamedKey::Enter},
      {"tab", NamedKey::Tab},     {"Escape", NamedKey::Escape}, {"BackSpace", NamedKey::Backspace},
      {"delete", NamedKey::Delete}, {"UP", NamedKey::Up},     {"down", NamedKey::Down},
      {"left", NamedKey::Left},   {"right", NamedKey::Right}, {"home", NamedKey::Home},
      {"end", NamedKey::End},     {"Win", NamedKey::Win},     {"F5", NamedKey::F5},
      {"Return", std::nullopt},   {"space", std::nullopt},    {"a", std::nullopt},
      {"", std::nullopt},         {"f6", std::nullopt},       {std::string("enter\0", 6), std::nullopt},
      {"\xEF\xBC\xA5nter", std::nullopt},  // a full-width E
      {" enter", std::nullopt},
      // Full lower-casing: the Kelvin sign lower-cases to "k"; the dotted capital I does not
      // lower-case to a plain "i", nor does a full-width letter to its ASCII form.
      {"BAC\u212ASPACE", NamedKey::Backspace},
      {"bac\u212aspace", NamedKey::Backspace},
      {"\u212A", std::nullopt},
      {"h\u0130me", std::nullopt},
      {"F\uFF15", std::nullopt},
      {"bac\xE2\x84space", std::nullopt},  // a cut-off Kelvin sign
  };
  for (const auto& c : cases) {
    test::FakeClock clock;
    FakeInjector injector(clock);
    press_key(c.name, injector);
    if (!c.want) {
      EXPECT_TRUE(injector.log.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(injector.log.size(), 2u) << c.name;
    EXPECT_EQ(injector.log[0].what, "key down");
    EXPECT_EQ(injector.log[1].what, "key up");
    EXPECT_EQ(injector.log[0].value, static_cast<uint32_t>(*c.want)) << c.name;
    EXPECT_TRUE(clock.sleeps().empty());
  }
}

TEST(Scroll, SendsOneWheelEventWithTheRawAmountEvenForZero) {
  for (const int32_t amount : {0, 120, -240, INT32_MIN, INT32_MAX}) {
    test::FakeClock clock;
    FakeInjector injector(clock);
    scroll(amount, injector);
    ASSERT_EQ(injector.log.size(), 1u);
    EXPECT_EQ(injector.log[0].what, "wheel");
    EXPECT_EQ(static_cast<int32_t>(injector.log[0].value), amount);
  }
}

}  // namespace
}  // namespace mero::input
