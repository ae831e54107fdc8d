// The service's stop control: the platform posts it, the service loop waits on it.
#pragma once

#include <chrono>
#include <memory>

#include "util/result.h"

namespace mero::service {

class StopEvent {
 public:
  virtual ~StopEvent() = default;
  // Waits up to timeout; true when a stop was requested (now or before).
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
};

// The platform's stop control (the stop and shutdown requests of the service manager). The error
// text says why it could not be set up.
Result<std::unique_ptr<StopEvent>> make_platform_stop_event();

}  // namespace mero::service
