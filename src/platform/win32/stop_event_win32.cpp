// The service's stop control on Windows (see stop_event_win32.h).
#include "platform/win32/stop_event_win32.h"

#include <memory>

#include "platform/win32/win32_support.h"

namespace mero::service {

HANDLE stop_event_handle() {
  // Manual-reset, unsignalled at start and unnamed; a failed creation is never retried, so every
  // later call returns the same nullptr.
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

Result<std::unique_ptr<StopEvent>> make_platform_stop_event() {
  const HANDLE event = stop_event_handle();
  // The wrapper only borrows the handle and never closes it.
  if (event == nullptr) return fail(platform::win32::last_error_text());
  return std::unique_ptr<StopEvent>(std::make_unique<EventStopEvent>(event));
}

}  // namespace mero::service
