// Per-monitor DPI awareness on every Windows 10 a till may run: the calls are looked up at run
// time, since SetProcessDpiAwarenessContext is missing before 1703 (1607 is still common on
// tills) and SetProcessDpiAwareness lives in shcore.dll. Failures leave the process as it was.
#include <windows.h>

#include "platform/dpi_steps.h"
#include "platform/host.h"

namespace mero::platform {
namespace {

template <class Fn>
Fn lookup(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

DpiCalls system_dpi_calls() {
  DpiCalls calls;
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  if (const auto set_context = lookup<SetContextFn>(user32, "SetProcessDpiAwarenessContext")) {
    calls.set_context = [set_context](intptr_t context) { return set_context(reinterpret_cast<HANDLE>(context)) != FALSE; };
  }
  // Loaded for the process's life when present; never freed.
  using SetAwarenessFn = HRESULT(WINAPI*)(int);
  if (const auto set_awareness = lookup<SetAwarenessFn>(::LoadLibraryW(L"shcore.dll"), "SetProcessDpiAwareness")) {
    calls.set_awareness = [set_awareness](int awareness) { return static_cast<int32_t>(set_awareness(awareness)); };
  }
  using SetAwareFn = BOOL(WINAPI*)();
  if (const auto set_aware = lookup<SetAwareFn>(user32, "SetProcessDPIAware")) {
    calls.set_aware = [set_aware] { return set_aware() != FALSE; };
  }
  return calls;
}

}  // namespace

void make_dpi_aware() { (void)apply_dpi_awareness(system_dpi_calls()); }

}  // namespace mero::platform
