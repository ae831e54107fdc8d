// What was drawn on the root window (and every window on it) since the last look, through the
// X DAMAGE extension: a still screen is then recognised without copying it.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <memory>
#include <optional>

#include "platform/linux/screen_x11_connection_linux.h"

namespace mero::platform::x11 {

struct DrawnBox {
  int64_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  bool empty() const { return right <= left || bottom <= top; }
};

class DamageTracker {
 public:
  // nullptr when the server offers no DAMAGE or XFIXES extension.
  static std::unique_ptr<DamageTracker> create(Connection& x);
  ~DamageTracker();
  DamageTracker(const DamageTracker&) = delete;
  DamageTracker& operator=(const DamageTracker&) = delete;

  // The bounding box of everything drawn since the previous call (or since creation), which is
  // forgotten at the same moment; empty when nothing was drawn. nullopt when the server failed
  // to answer.
  std::optional<DrawnBox> take();

 private:
  DamageTracker(Connection& x, Damage damage, XserverRegion region);

  Connection& x_;
  Damage damage_;
  XserverRegion region_;
};

}  // namespace mero::platform::x11
