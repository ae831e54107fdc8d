// The platform side of remote input: synthetic pointer, keyboard and wheel events in the agent's
// own desktop session. The portable core (remote_input.h) decides what to send and when; an
// injector only sends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace mero::input {

enum class PointerButton { Left, Right, Middle };
enum class ButtonChange { Unchanged, Press, Release };

// One pointer event. x and y are normalised over the whole virtual desktop, 0 at its left (top)
// edge and 65535 at its right (bottom) edge; every event also moves the pointer to that point.
struct PointerEvent {
  uint32_t x = 0;
  uint32_t y = 0;
  PointerButton button = PointerButton::Left;
  ButtonChange change = ButtonChange::Unchanged;
};

// What one injection did: `sent` events (0 or 1) and, when nothing was sent, the system's error
// code (on X: the protocol error code, or an errno value when there is no usable server).
struct InjectResult {
  uint32_t sent = 0;
  uint32_t error = 0;
};

struct CursorPosition {
  int32_t x = 0;
  int32_t y = 0;
};

// The keys the "key" command can press. The values are the virtual-key numbers of the system
// the agent was first written for; other platforms map them to their own key symbols.
enum class NamedKey : uint8_t {
  Backspace = 0x08,
  Tab = 0x09,
  Enter = 0x0D,
  Escape = 0x1B,
  End = 0x23,
  Home = 0x24,
  Left = 0x25,
  Up = 0x26,
  Right = 0x27,
  Down = 0x28,
  Delete = 0x2E,
  Win = 0x5B,
  F5 = 0x74,
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  virtual InjectResult pointer(const PointerEvent& event) = 0;
  // The pointer's position in desktop pixels, if it can be read.
  virtual std::optional<CursorPosition> cursor_position() = 0;
  // One UTF-16 code unit of typed text, pressed or released (a character above U+FFFF comes as
  // its high and then its low surrogate).
  virtual void text_unit(uint16_t code_unit, bool release) = 0;
  virtual void key(NamedKey key, bool release) = 0;
  // One wheel event; 120 is one notch, positive scrolls away from the user.
  virtual void wheel(int32_t delta) = 0;
};

// The injector of this session's desktop. Never null: without a usable desktop every event
// reports failure and nothing is sent.
std::unique_ptr<InputInjector> open_input_injector();

}  // namespace mero::input
