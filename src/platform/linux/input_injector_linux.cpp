// Remote input on X11 through the XTEST extension. The normalised 0..65535 desktop coordinates
// are mapped back to root-window pixels; typed characters missing from the keyboard map are
// typed through a spare key code bound to the character for the time of the command.
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "platform/input_injector.h"
#include "platform/linux/screen_x11_connection.h"
#include "screen/desk_fallback.h"

namespace mero::input {
namespace {

// At most this many wheel clicks per scroll: a delta near the 32-bit limit would otherwise flood
// the server with millions of button events.
constexpr int64_t MAX_WHEEL_CLICKS = 100;
constexpr int WHEEL_NOTCH = 120;

KeySym keysym_for_named(NamedKey key) {
  switch (key) {
    case NamedKey::Enter: return XK_Return;
    case NamedKey::Tab: return XK_Tab;
    case NamedKey::Escape: return XK_Escape;
    case NamedKey::Backspace: return XK_BackSpace;
    case NamedKey::Delete: return XK_Delete;
    case NamedKey::Up: return XK_Up;
    case NamedKey::Down: return XK_Down;
    case NamedKey::Left: return XK_Left;
    case NamedKey::Right: return XK_Right;
    case NamedKey::Home: return XK_Home;
    case NamedKey::End: return XK_End;
    case NamedKey::Win: return XK_Super_L;
    case NamedKey::F5: return XK_F5;
  }
  return NoSymbol;
}

// The key symbol that types a Unicode character: the keyboard keys for the usual control
// characters, Latin-1 symbols below U+0100 and the Unicode symbol range above.
KeySym keysym_for_char(uint32_t cp) {
  switch (cp) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0A:
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 + cp;
}

unsigned x_button(PointerButton button) {
  switch (button) {
    case PointerButton::Right: return 3;
    case PointerButton::Middle: return 2;
    case PointerButton::Left: break;
  }
  return 1;
}

class XTestInjector final : public InputInjector {
 public:
  XTestInjector() : x_(platform::x11::Connection::open()) {
    if (!x_) return;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    has_xtest_ = XTestQueryExtension(x_->display(), &event_base, &error_base, &major, &minor) == True;
    desk_ = desk_from_metrics(x_->desk_metrics());
    XDisplayKeycodes(x_->display(), &min_keycode_, &max_keycode_);
  }

  ~XTestInjector() override {
    if (!usable()) return;
    x_->sync();
    while (!bound_.empty()) unbind_oldest();
    x_->sync();
  }

  InjectResult pointer(const PointerEvent& event) override {
    if (!x_ || x_->broken()) return {0, ENOTCONN};
    if (!has_xtest_) return {0, ENODEV};
    // The inverse of the normalisation: the pixel whose normalised value this is.
    const int64_t x = desk_.left + static_cast<int64_t>(event.x) * desk_.width / 65536;
    const int64_t y = desk_.top + static_cast<int64_t>(event.y) * desk_.height / 65536;
    XTestFakeMotionEvent(x_->display(), x_->screen(), static_cast<int>(std::clamp<int64_t>(x, INT16_MIN, INT16_MAX)),
                         static_cast<int>(std::clamp<int64_t>(y, INT16_MIN, INT16_MAX)), CurrentTime);
    if (event.change != ButtonChange::Unchanged) {
      XTestFakeButtonEvent(x_->display(), x_button(event.button), event.change == ButtonChange::Press ? True : False,
                           CurrentTime);
    }
    const int error = x_->sync();
    if (error < 0) return {0, ECONNRESET};
    if (error > 0) return {0, static_cast<uint32_t>(error)};
    return {1, 0};
  }

  std::optional<CursorPosition> cursor_position() override {
    if (!x_ || x_->broken()) return std::nullopt;
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(x_->display(), x_->root(), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask) ||
        x_->broken()) {
      return std::nullopt;
    }
    return CursorPosition{root_x, root_y};
  }

  void text_unit(uint16_t unit, bool release) override {
    if (!usable()) return;
    // X types whole characters: a surrogate pair becomes one keystroke, pressed with the low
    // surrogate's press and released with its release. A lone surrogate types nothing.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (!release) high_surrogate_ = unit;
      return;
    }
    uint32_t cp = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (high_surrogate_ == 0) return;
      cp = 0x10000 + ((uint32_t{high_surrogate_} - 0xD800) << 10) + (unit - 0xDC00u);
      if (release) high_surrogate_ = 0;
    }
    if (release) {
      release_key();
    } else {
      press_keysym(keysym_for_char(cp));
    }
  }

  void key(NamedKey key, bool release) override {
    if (!usable()) return;
    if (release) {
      release_key();
    } else {
      press_keysym(keysym_for_named(key));
    }
  }

  void wheel(int32_t delta) override {
    if (!usable() || delta == 0) return;
    const int64_t magnitude = std::abs(int64_t{delta});
    const int64_t clicks = std::min<int64_t>(std::max<int64_t>((magnitude + WHEEL_NOTCH / 2) / WHEEL_NOTCH, 1),
                                             MAX_WHEEL_CLICKS);
    const unsigned button = delta > 0 ? 4 : 5;
    for (int64_t i = 0; i < clicks; ++i) {
      XTestFakeButtonEvent(x_->display(), button, True, CurrentTime);
      XTestFakeButtonEvent(x_->display(), button, False, CurrentTime);
    }
    x_->sync();
  }

 private:
  struct Binding {
    KeyCode code;
    KeySym sym;
    std::vector<KeySym> original;
    int per_code;
  };

  bool usable() const { return x_ && !x_->broken() && has_xtest_; }

  std::vector<KeySym> mapping_of(KeyCode code, int& per_code) {
    per_code = 0;
    KeySym* syms = XGetKeyboardMapping(x_->display(), code, 1, &per_code);
    std::vector<KeySym> out;
    if (syms != nullptr) {
      out.assign(syms, syms + per_code);
      XFree(syms);
    }
    return out;
  }

  void press_keysym(KeySym sym) {
    pressed_ = 0;
    shifted_ = false;
    if (sym == NoSymbol) return;
    KeyCode code = XKeysymToKeycode(x_->display(), sym);
    if (code != 0) {
      int per = 0;
      const std::vector<KeySym> syms = mapping_of(code, per);
      if (!syms.empty() && syms[0] == sym) {
        // typed as it is
      } else if (syms.size() > 1 && syms[1] == sym) {
        shifted_ = true;
      } else {
        code = 0;
      }
    }
    if (code == 0) code = bind_spare(sym);
    if (code == 0) return;
    if (shifted_) {
      shift_code_ = XKeysymToKeycode(x_->display(), XK_Shift_L);
      if (shift_code_ != 0) XTestFakeKeyEvent(x_->display(), shift_code_, True, CurrentTime);
    }
    XTestFakeKeyEvent(x_->display(), code, True, CurrentTime);
    x_->sync();
    pressed_ = code;
  }

  void release_key() {
    if (pressed_ == 0) return;
    XTestFakeKeyEvent(x_->display(), pressed_, False, CurrentTime);
    if (shifted_ && shift_code_ != 0) XTestFakeKeyEvent(x_->display(), shift_code_, False, CurrentTime);
    x_->sync();
    pressed_ = 0;
    shifted_ = false;
  }

  // A key code for `sym` that the keyboard map lacks: a key code without symbols (the highest
  // free one), bound to the symbol on both shift levels until the injector goes. When every
  // spare code is in use, the oldest binding is given back first.
  KeyCode bind_spare(KeySym sym) {
    for (const Binding& b : bound_) {
      if (b.sym == sym) return b.code;
    }
    KeyCode code = free_spare();
    if (code == 0 && !bound_.empty()) {
      unbind_oldest();
      code = free_spare();
    }
    if (code == 0) return 0;
    Binding binding{code, sym, {}, 0};
    binding.original = mapping_of(code, binding.per_code);
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(x_->display(), code, 2, both, 1);
    if (x_->sync() != 0) return 0;
    bound_.push_back(std::move(binding));
    return code;
  }

  // The highest key code that has no symbols and is not bound by us now. The map is read
  // once per injector, in one request.
  KeyCode free_spare() {
    if (!spares_read_) {
      spares_read_ = true;
      int per = 0;
      const int count = max_keycode_ - min_keycode_ + 1;
      KeySym* syms = XGetKeyboardMapping(x_->display(), static_cast<KeyCode>(min_keycode_), count, &per);
      for (int i = count - 1; syms != nullptr && i >= 0; --i) {
        const int code = min_keycode_ + i;
        if (code <= 8) continue;  // the lowest code is left alone: some clients treat it specially
        const KeySym* row = syms + static_cast<std::ptrdiff_t>(i) * per;
        if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; })) {
          spares_.push_back(static_cast<KeyCode>(code));
        }
      }
      if (syms != nullptr) XFree(syms);
    }
    for (const KeyCode code : spares_) {
      const bool taken = std::any_of(bound_.begin(), bound_.end(), [&](const Binding& b) { return b.code == code; });
      if (!taken) return code;
    }
    return 0;
  }

  void unbind_oldest() {
    Binding& b = bound_.front();
    if (b.per_code > 0 && !b.original.empty()) {
      XChangeKeyboardMapping(x_->display(), b.code, b.per_code, b.original.data(), 1);
    } else {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(x_->display(), b.code, 1, &none, 1);
    }
    x_->sync();
    bound_.erase(bound_.begin());
  }

  std::unique_ptr<platform::x11::Connection> x_;
  bool has_xtest_ = false;
  VirtualDesk desk_;
  int min_keycode_ = 8, max_keycode_ = 255;
  std::vector<Binding> bound_;
  bool spares_read_ = false;
  std::vector<KeyCode> spares_;
  uint16_t high_surrogate_ = 0;
  KeyCode pressed_ = 0;
  bool shifted_ = false;
  KeyCode shift_code_ = 0;
};

}  // namespace

std::unique_ptr<InputInjector> open_input_injector() { return std::make_unique<XTestInjector>(); }

}  // namespace mero::input
