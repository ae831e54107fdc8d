// Remote input on Windows: each pointer event and each typed UTF-16 unit is one SendInput call
// with one record; named keys go through keybd_event and the wheel through mouse_event.
#include <windows.h>

#include "platform/input_injector.h"

namespace mero::input {
namespace {

constexpr DWORD POINTER_FLAGS = MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;

DWORD button_flag(PointerButton button, ButtonChange change) {
  if (change == ButtonChange::Unchanged) return 0;
  const bool press = change == ButtonChange::Press;
  switch (button) {
    case PointerButton::Right: return press ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
    case PointerButton::Middle: return press ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
    case PointerButton::Left: break;
  }
  return press ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
}

class SendInputInjector final : public InputInjector {
 public:
  InjectResult pointer(const PointerEvent& event) override {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = static_cast<LONG>(event.x);
    input.mi.dy = static_cast<LONG>(event.y);
    input.mi.dwFlags = POINTER_FLAGS | button_flag(event.button, event.change);
    const UINT sent = ::SendInput(1, &input, sizeof(INPUT));
    return InjectResult{sent, sent == 0 ? static_cast<uint32_t>(::GetLastError()) : 0u};
  }

  std::optional<CursorPosition> cursor_position() override {
    POINT p{};
    if (!::GetCursorPos(&p)) return std::nullopt;
    return CursorPosition{p.x, p.y};
  }

  void text_unit(uint16_t code_unit, bool release) override {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = 0;
    input.ki.wScan = code_unit;
    input.ki.dwFlags = KEYEVENTF_UNICODE | (release ? KEYEVENTF_KEYUP : 0);
    ::SendInput(1, &input, sizeof(INPUT));
  }

  void key(NamedKey key, bool release) override {
    ::keybd_event(static_cast<BYTE>(key), 0, release ? KEYEVENTF_KEYUP : 0, 0);
  }

  void wheel(int32_t delta) override { ::mouse_event(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(delta), 0); }
};

}  // namespace

std::unique_ptr<InputInjector> open_input_injector() { return std::make_unique<SendInputInjector>(); }

}  // namespace mero::input
