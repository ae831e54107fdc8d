// Service mode under the Service Control Manager: StartServiceCtrlDispatcherW with a one-entry
// table; the service entry registers the control handler (RegisterServiceCtrlHandlerExW),
// reports running, runs the service body and reports stopped. The control handler only sets the
// stop event the service loop waits on.
#include <algorithm>
#include <windows.h>

#include <atomic>

#include "platform/win32/win32_support.h"
#include "service/platform_service.h"
#include "service/service_loop.h"

namespace mero::service {
namespace {

constexpr wchar_t SERVICE_NAME[] = L"MeroAgent";

// The stop control: a manual-reset event, so a stop stays visible to every later wait.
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

// The process-wide stop event (made once, lives as long as the process).
HANDLE stop_event_handle() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// What the service entry needs; set before the dispatcher starts, read on its thread.
const ServiceBody* g_body = nullptr;
const ServiceLogFn* g_log = nullptr;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
std::atomic<int> g_exit_status{0};

void report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
  status.dwWin32ExitCode = NO_ERROR;
  ::SetServiceStatus(g_status_handle, &status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ::SetEvent(stop_event_handle());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD, LPWSTR*) {
  g_status_handle = ::RegisterServiceCtrlHandlerExW(SERVICE_NAME, control_handler, nullptr);
  if (g_status_handle == nullptr) {
    (*g_log)("service failed: " + platform::win32::last_error_text());
    g_exit_status = 1;
    return;
  }
  report(SERVICE_RUNNING);
  EventStopEvent stop(stop_event_handle());
  const int status = (*g_body)(stop);
  g_exit_status = status;
  if (status == UPDATE_INSTALLED_EXIT_CODE) {
    // The recovery action of the service manager starts the new build after this exit.
    ::ExitProcess(static_cast<UINT>(status));
  }
  report(SERVICE_STOPPED);
}

}  // namespace

Result<std::unique_ptr<StopEvent>> make_platform_stop_event() {
  const HANDLE event = stop_event_handle();
  if (event == nullptr) return fail(platform::win32::last_error_text());
  return std::unique_ptr<StopEvent>(std::make_unique<EventStopEvent>(event));
}

Result<int> run_platform_service(const ServiceBody& body, const ServiceLogFn& log) {
  if (stop_event_handle() == nullptr) return fail(platform::win32::last_error_text());
  g_body = &body;
  g_log = &log;
  wchar_t name[] = L"MeroAgent";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return fail(platform::win32::last_error_text());
  return g_exit_status.load();
}

}  // namespace mero::service
