#include "platform/linux/screen_x11_damage_linux.h"

namespace mero::platform::x11 {

std::unique_ptr<DamageTracker> DamageTracker::create(Connection& x) {
  if (x.broken()) return nullptr;
  Display* dpy = x.display();
  int damage_events = 0, damage_errors = 0, fixes_events = 0, fixes_errors = 0;
  if (!XDamageQueryExtension(dpy, &damage_events, &damage_errors) ||
      !XFixesQueryExtension(dpy, &fixes_events, &fixes_errors)) {
    return nullptr;
  }
  // Both extensions want the client's version before any other request.
  int major = 0, minor = 0;
  if (!XDamageQueryVersion(dpy, &major, &minor) || major < 1) return nullptr;
  major = 2;
  minor = 0;
  if (!XFixesQueryVersion(dpy, &major, &minor) || major < 2) return nullptr;
  // One event when the damage goes from nothing to something; the region is fetched on demand.
  const Damage damage = XDamageCreate(dpy, x.root(), XDamageReportNonEmpty);
  const XserverRegion region = XFixesCreateRegion(dpy, nullptr, 0);
  if (x.sync() != 0) {
    if (!x.broken()) {
      if (damage != 0) XDamageDestroy(dpy, damage);
      if (region != 0) XFixesDestroyRegion(dpy, region);
      x.sync();
    }
    return nullptr;
  }
  return std::unique_ptr<DamageTracker>(new DamageTracker(x, damage, region));
}

DamageTracker::DamageTracker(Connection& x, Damage damage, XserverRegion region)
    : x_(x), damage_(damage), region_(region) {}

DamageTracker::~DamageTracker() {
  if (x_.broken()) return;
  XDamageDestroy(x_.display(), damage_);
  XFixesDestroyRegion(x_.display(), region_);
  XFlush(x_.display());
}

std::optional<DrawnBox> DamageTracker::take() {
  if (x_.broken()) return std::nullopt;
  Display* dpy = x_.display();
  // The notifications only say that something was drawn; drop them so they do not pile up.
  while (XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
  }
  XDamageSubtract(dpy, damage_, None, region_);
  int count = 0;
  XRectangle bounds{};
  XRectangle* rects = XFixesFetchRegionAndBounds(dpy, region_, &count, &bounds);
  if (rects != nullptr) XFree(rects);
  if (x_.take_error() != 0 || x_.broken()) return std::nullopt;
  if (count == 0) return DrawnBox{};
  return DrawnBox{bounds.x, bounds.y, int64_t{bounds.x} + bounds.width, int64_t{bounds.y} + bounds.height};
}

}  // namespace mero::platform::x11
