// The order in which a process asks to be DPI aware, from the newest call the system has to
// the oldest: a per-monitor v2 context (Windows 10 1703 and later), a per-monitor v1 context,
// per-monitor awareness through shcore (Windows 8.1 and later, so 1607 tills), and plain system
// awareness. Whatever step takes, screen metrics and captures are then in physical pixels at
// 125 or 150 % scaling. The calls are handed in, so the order is tested without the system.
#pragma once

#include <cstdint>
#include <functional>

namespace mero::platform {

enum class DpiStep { PerMonitorV2, PerMonitor, PerMonitorShcore, AlreadySet, SystemAware, None };

struct DpiCalls {
  std::function<bool(intptr_t context)> set_context;  // SetProcessDpiAwarenessContext; empty when missing
  std::function<int32_t(int awareness)> set_awareness;  // SetProcessDpiAwareness (an HRESULT); empty when missing
  std::function<bool()> set_aware;                    // SetProcessDPIAware; empty when missing
};

inline constexpr intptr_t DPI_CONTEXT_PER_MONITOR_V2 = -4;
inline constexpr intptr_t DPI_CONTEXT_PER_MONITOR = -3;
inline constexpr int PROCESS_PER_MONITOR_AWARE = 2;
inline constexpr int32_t HRESULT_ACCESS_DENIED = static_cast<int32_t>(0x80070005u);

// Tries each call in turn and says which one took (AlreadySet: the awareness was fixed before,
// by the manifest or an earlier call, and cannot be changed any more).
DpiStep apply_dpi_awareness(const DpiCalls& calls);

}  // namespace mero::platform
