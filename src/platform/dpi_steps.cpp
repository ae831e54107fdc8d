#include "platform/dpi_steps.h"

namespace mero::platform {

DpiStep apply_dpi_awareness(const DpiCalls& calls) {
  if (calls.set_context) {
    if (calls.set_context(DPI_CONTEXT_PER_MONITOR_V2)) return DpiStep::PerMonitorV2;
    if (calls.set_context(DPI_CONTEXT_PER_MONITOR)) return DpiStep::PerMonitor;
  }
  if (calls.set_awareness) {
    const int32_t result = calls.set_awareness(PROCESS_PER_MONITOR_AWARE);
    if (result >= 0) return DpiStep::PerMonitorShcore;
    if (result == HRESULT_ACCESS_DENIED) return DpiStep::AlreadySet;
  }
  if (calls.set_aware && calls.set_aware()) return DpiStep::SystemAware;
  return DpiStep::None;
}

}  // namespace mero::platform
