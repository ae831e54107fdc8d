// The service's stop control on Windows: one process-wide manual-reset event, which the service's
// control handler sets (service_host_win32.cpp) and the service loop waits on.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "platform/stop_event.h"

namespace mero::service {

// The process-wide stop event (made once, lives as long as the process); nullptr when it could
// not be made.
HANDLE stop_event_handle();

// The stop control over the event: manual-reset, so a stop stays visible to every later wait.
class EventStopEvent final : public StopEvent {
 public:
  explicit EventStopEvent(HANDLE event) : event_(event) {}
  bool wait(std::chrono::milliseconds timeout) override {
    const DWORD ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, 0x7ffffffe));
    return ::WaitForSingleObject(event_, ms) == WAIT_OBJECT_0;
  }

 private:
  HANDLE event_;
};

}  // namespace mero::service
