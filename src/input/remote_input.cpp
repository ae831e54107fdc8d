#include "input/remote_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "util/utf8.h"

namespace mero::input {
namespace {

using namespace std::chrono_literals;

constexpr auto TAP_PRESS_DELAY = 30ms;
constexpr auto TAP_RELEASE_DELAY = 60ms;
constexpr auto SWIPE_PRESS_DELAY = 20ms;
constexpr auto SWIPE_STEP_DELAY = 18ms;
constexpr int SWIPE_STEPS = 12;
constexpr auto TYPE_UNIT_DELAY = 12ms;

std::string pair_text(InjectResult r) { return fmt::format("({}, {})", r.sent, r.error); }

PointerEvent event_at(int32_t x, int32_t y, const VirtualDesk& desk, PointerButton button = PointerButton::Left,
                      ButtonChange change = ButtonChange::Unchanged) {
  return {normalised_coordinate(x, desk.width), normalised_coordinate(y, desk.height), button, change};
}

// Decodes well-formed UTF-8 (the text has been made well-formed before).
template <class F>
void for_each_scalar(std::string_view utf8, F&& f) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = b0;
    std::size_t len = 1;
    if (b0 >= 0xF0) {
      len = 4;
      cp = b0 & 0x07u;
    } else if (b0 >= 0xE0) {
      len = 3;
      cp = b0 & 0x0Fu;
    } else if (b0 >= 0xC0) {
      len = 2;
      cp = b0 & 0x1Fu;
    }
    for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    }
    f(cp);
    i += len;
  }
}

}  // namespace

uint32_t normalised_coordinate(int32_t value, int32_t extent) {
  const int64_t size = extent < 2 ? 1 : extent;
  const int64_t clamped = std::clamp<int64_t>(value, 0, size - 1);
  return static_cast<uint32_t>((static_cast<uint64_t>(clamped) * 65536u + static_cast<uint64_t>(size) - 1) /
                               static_cast<uint64_t>(size));
}

PointerButton tap_button(const std::optional<std::string>& name) {
  if (name && *name == "right") return PointerButton::Right;
  if (name && *name == "middle") return PointerButton::Middle;
  return PointerButton::Left;
}

std::optional<NamedKey> named_key(std::string_view name) {
  // Full Unicode lower-casing, as far as it can matter here: every key name is ASCII, and the
  // only characters outside ASCII whose full lower case holds nothing but ASCII is the Kelvin
  // sign U+212A (to "k", as in "bac\u212Aspace"). Every other character outside ASCII lower-cases
  // to something with a character outside ASCII (the dotted capital I U+0130 to "i" and a
  // combining dot), so a name holding one matches no key and is kept as it is.
  constexpr std::string_view KELVIN_SIGN = "\u212A";
  std::string lower;
  lower.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i).starts_with(KELVIN_SIGN)) {
      lower.push_back('k');
      i += KELVIN_SIGN.size();
      continue;
    }
    const char c = name[i++];
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  static constexpr std::array<std::pair<std::string_view, NamedKey>, 13> KEYS{{
      {"enter", NamedKey::Enter},
      {"tab", NamedKey::Tab},
      {"escape", NamedKey::Escape},
      {"backspace", NamedKey::Backspace},
      {"delete", NamedKey::Delete},
      {"up", NamedKey::Up},
      {"down", NamedKey::Down},
      {"left", NamedKey::Left},
      {"right", NamedKey::Right},
      {"home", NamedKey::Home},
      {"end", NamedKey::End},
      {"win", NamedKey::Win},
      {"f5", NamedKey::F5},
  }};
  for (const auto& [key_name, key] : KEYS) {
    if (lower == key_name) return key;
  }
  return std::nullopt;
}

std::string tap(int32_t x, int32_t y, const std::optional<std::string>& button, const VirtualDesk& desk,
                InputInjector& injector, Clock& clock) {
  const PointerButton which = tap_button(button);
  const InjectResult moved = injector.pointer(event_at(x, y, desk));
  clock.sleep_for(TAP_PRESS_DELAY);
  const CursorPosition cursor = injector.cursor_position().value_or(CursorPosition{});
  const InjectResult down = injector.pointer(event_at(x, y, desk, which, ButtonChange::Press));
  clock.sleep_for(TAP_RELEASE_DELAY);
  const InjectResult up = injector.pointer(event_at(x, y, desk, which, ButtonChange::Release));
  // Sums in 64 bits: a coordinate near the 32-bit limit must not wrap in the report.
  return fmt::format("target=({},{}) cursor=({}, {}) desk=({},{} {}x{}) sent move={} down={} up={}",
                     int64_t{desk.left} + x, int64_t{desk.top} + y, cursor.x, cursor.y, desk.left, desk.top,
                     desk.width, desk.height, pair_text(moved), pair_text(down), pair_text(up));
}

std::string swipe(int32_t x1, int32_t y1, int32_t x2, int32_t y2, const VirtualDesk& desk, InputInjector& injector,
                  Clock& clock) {
  // The steps are computed in 64 bits so that a swipe between far-apart 32-bit coordinates still
  // moves in a straight line and ends on its end point.
  const int64_t dx = int64_t{x2} - x1;
  const int64_t dy = int64_t{y2} - y1;
  injector.pointer(event_at(x1, y1, desk));
  clock.sleep_for(SWIPE_PRESS_DELAY);
  const InjectResult down = injector.pointer(event_at(x1, y1, desk, PointerButton::Left, ButtonChange::Press));
  for (int i = 1; i <= SWIPE_STEPS; ++i) {
    const auto x = static_cast<int32_t>(x1 + dx * i / SWIPE_STEPS);
    const auto y = static_cast<int32_t>(y1 + dy * i / SWIPE_STEPS);
    injector.pointer(event_at(x, y, desk));
    clock.sleep_for(SWIPE_STEP_DELAY);
  }
  const InjectResult up = injector.pointer(event_at(x2, y2, desk, PointerButton::Left, ButtonChange::Release));
  return fmt::format("({},{})->({},{}) down={} up={}", int64_t{desk.left} + x1, int64_t{desk.top} + y1,
                     int64_t{desk.left} + x2, int64_t{desk.top} + y2, pair_text(down), pair_text(up));
}

void type_text(std::string_view text, InputInjector& injector, Clock& clock) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : to_utf8_lossy(text);
  auto type_unit = [&](uint16_t unit) {
    injector.text_unit(unit, false);
    injector.text_unit(unit, true);
    clock.sleep_for(TYPE_UNIT_DELAY);
  };
  for_each_scalar(valid, [&](uint32_t cp) {
    if (cp >= 0x10000) {
      const uint32_t v = cp - 0x10000;
      type_unit(static_cast<uint16_t>(0xD800 + (v >> 10)));
      type_unit(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      type_unit(static_cast<uint16_t>(cp));
    }
  });
}

void press_key(std::string_view name, InputInjector& injector) {
  const auto key = named_key(name);
  if (!key) return;
  injector.key(*key, false);
  injector.key(*key, true);
}

void scroll(int32_t amount, InputInjector& injector) { injector.wheel(amount); }

}  // namespace mero::input
