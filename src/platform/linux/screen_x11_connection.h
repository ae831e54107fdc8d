// One connection to the X server, for one thread. X errors are recorded instead of ending the
// process, and a lost server marks the connection broken instead of calling exit().
#pragma once

#include <X11/Xlib.h>

#include <memory>

#include "platform/screen_device.h"

namespace mero::platform::x11 {

class Connection {
 public:
  // The display named by $DISPLAY; nullptr when it cannot be reached.
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return root_; }
  int screen() const { return screen_; }
  bool broken() const { return broken_; }

  // Waits until the server has handled every request sent so far. Returns the code of the first
  // X error since the last call to sync() or take_error() (0 for none); -1 when the link broke.
  int sync();
  // The code of the first X error recorded since the last call (0 for none), without waiting.
  int take_error();

  // The bounding box of the RandR monitors, or the root window when RandR lists none.
  DeskMetrics desk_metrics();

 private:
  explicit Connection(Display* display);
  static void on_io_error_exit(Display* display, void* self);

  Display* display_;
  Window root_;
  int screen_;
  bool broken_ = false;
};

}  // namespace mero::platform::x11
