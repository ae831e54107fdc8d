/*
 * Each Display gets process-wide handlers, installed once before the first open, so X protocol
 * errors are recorded per thread instead of ending the process, and a lost link only sets that
 * connection's broken flag through an exit handler registered per display. take_error reads and
 * clears the thread's record only when it belongs to this display. sync first waits for the
 * server, so errors from earlier requests have been recorded by then. desk_metrics unions the
 * RandR 1.5 monitor rectangles and falls back to the root window's size.
 */
#include "platform/linux/screen_x11_connection_linux.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>

namespace mero::platform::x11 {
namespace {

// X errors arrive on the thread that waits for the reply, which is the only thread using that
// connection; each thread keeps the first error it saw for its connection.
thread_local Display* t_error_display = nullptr;
thread_local int t_error_code = 0;

int record_error(Display* display, XErrorEvent* event) {
  // Only the first error is kept: a later one replaces it only when nothing is pending or the
  // pending error came from another display, whose record is then lost.
  if (t_error_code == 0 || t_error_display != display) {
    t_error_display = display;
    t_error_code = event->error_code;
  }
  return 0;
}

// Without this Xlib prints a message; the exit handler set per connection then keeps the
// process alive.
int quiet_io_error(Display*) { return 0; }

void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Runs before the first XOpenDisplay because open() calls this first, as Xlib needs
    // XInitThreads to precede its other calls.
    XInitThreads();
    XSetErrorHandler(record_error);
    XSetIOErrorHandler(quiet_io_error);
  });
}

}  // namespace

std::unique_ptr<Connection> Connection::open() {
  install_handlers_once();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display)
    : display_(display), root_(DefaultRootWindow(display)), screen_(DefaultScreen(display)) {
  XSetIOErrorExitHandler(display_, &Connection::on_io_error_exit, this);
}

Connection::~Connection() {
  // The record is cleared only if it is this display's, so a later connection given the same
  // Display address does not inherit its error.
  if (t_error_display == display_) {
    t_error_display = nullptr;
    t_error_code = 0;
  }
  XCloseDisplay(display_);
}

// self is the Connection passed at registration; the flag it sets is checked by sync, desk_metrics
// and callers before touching the display.
void Connection::on_io_error_exit(Display*, void* self) { static_cast<Connection*>(self)->broken_ = true; }

int Connection::take_error() {
  if (t_error_display != display_) return 0;
  const int code = t_error_code;
  t_error_code = 0;
  t_error_display = nullptr;
  return code;
}

int Connection::sync() {
  if (broken_) return -1;
  XSync(display_, False);
  // Checked again because the I/O error handler can run inside XSync.
  if (broken_) return -1;
  return take_error();
}

DeskMetrics Connection::desk_metrics() {
  if (broken_) return {};
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XRRQueryExtension(display_, &event_base, &error_base) && XRRQueryVersion(display_, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, True, &count);
    // Crossed sentinels let the first sized monitor set every edge; if all are skipped they stay
    // crossed and the test below fails. Monitors (0,0,1920x1080) and (1920,-200,1280x1024) give
    // {0,-200,3200,1280}.
    int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
    for (int i = 0; monitors != nullptr && i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      if (m.width <= 0 || m.height <= 0) continue;
      left = std::min<int64_t>(left, m.x);
      top = std::min<int64_t>(top, m.y);
      right = std::max<int64_t>(right, int64_t{m.x} + m.width);
      bottom = std::max<int64_t>(bottom, int64_t{m.y} + m.height);
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    if (right > left && bottom > top) {
      auto clamp32 = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
      return {clamp32(left), clamp32(top), clamp32(right - left), clamp32(bottom - top)};
    }
  }
  // Reached when RandR is missing or older than 1.5, or lists no monitor with a size.
  if (broken_) return {};
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, root_, &attributes) || broken_) return {};
  return {0, 0, attributes.width, attributes.height};
}

}  // namespace mero::platform::x11
