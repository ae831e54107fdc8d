// Service mode under the Service Control Manager: StartServiceCtrlDispatcherW with a one-entry
// table; the service entry registers the control handler (RegisterServiceCtrlHandlerExW),
// reports running, runs the service body and reports stopped. The control handler only sets the
// stop event the service loop waits on.
#include <algorithm>
#include <windows.h>

#include <atomic>

#include <string>

#include "platform/win32/service_config_win32.h"
#include "platform/win32/stop_event_win32.h"
#include "platform/win32/win32_support.h"
#include "service/platform_service.h"
#include "service/service_loop.h"
#include "service/service_setup.h"

namespace mero::service {
namespace {

constexpr wchar_t SERVICE_NAME[] = L"MeroAgent";

// What the service entry needs; set before the dispatcher starts, read on its thread.
const ServiceBody* g_body = nullptr;
const ServiceLogFn* g_log = nullptr;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
// The name the service was installed under, as the Service Control Manager hands it over.
std::wstring g_service_name = SERVICE_NAME;
std::atomic<int> g_exit_status{0};

void report(DWORD state, DWORD wait_hint = 0, DWORD check_point = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwWaitHint = wait_hint;
  status.dwCheckPoint = check_point;
  ::SetServiceStatus(g_status_handle, &status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Said at once: the loop wakes on the event, but ending the agent and letting an update
      // under way finish may take a few seconds more.
      report(SERVICE_STOP_PENDING, static_cast<DWORD>(SERVICE_STOP_WAIT_HINT.count()), 1);
      ::SetEvent(stop_event_handle());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  if (argc >= 1 && argv != nullptr && argv[0] != nullptr && argv[0][0] != L'\0') g_service_name = argv[0];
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

class WindowsServiceSetup final : public ServiceSetup {
 public:
  Result<bool> set_recovery(const ServiceRecovery& recovery) override {
    if (auto set = win32::set_failure_actions(g_service_name.c_str(), recovery); !set) return fail(set.error());
    return true;
  }
  Result<bool> protect(const ProtectedPath& path) override {
    if (auto done = win32::protect_path(path); !done) return fail(done.error());
    return true;
  }
  Status use_folder(const std::filesystem::path& folder) override { return win32::use_folder(folder); }
  Result<ForeignCheck> set_aside_if_foreign(const std::filesystem::path& path, const std::filesystem::path& aside) override {
    return win32::set_aside_if_foreign(path, aside);
  }
};

}  // namespace

std::unique_ptr<ServiceSetup> make_platform_service_setup() { return std::make_unique<WindowsServiceSetup>(); }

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
