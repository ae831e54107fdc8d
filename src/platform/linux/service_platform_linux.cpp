#include "platform/linux/service_session_linux.h"
#include "service/platform_service.h"
#include "service/service_setup.h"

namespace mero::service {

std::unique_ptr<SessionPlatform> make_platform_session_platform(
    std::optional<std::filesystem::path> executable) {
  return std::make_unique<LinuxSessionPlatform>(LinuxDisplayPaths{}, std::move(executable));
}

// On Linux the service is a supervisor run by systemd: the unit's stop (SIGTERM) is the stop
// control, and the unit's Restart=always plays the part of the service manager's recovery that
// brings the service back after an installed update.
Result<int> run_platform_service(const ServiceBody& body, const ServiceLogFn& log) {
  auto stop = make_platform_stop_event();
  if (!stop) {
    log("service failed: " + stop.error());
    return 1;
  }
  return body(**stop);
}

namespace {

// systemd's unit carries the restart policy, and the folders' owners and modes come with the
// package: nothing to set here.
class LinuxServiceSetup final : public ServiceSetup {
 public:
  Result<bool> set_recovery(const ServiceRecovery&) override { return false; }
  Result<bool> protect(const ProtectedPath&) override { return false; }
};

}  // namespace

std::unique_ptr<ServiceSetup> make_platform_service_setup() { return std::make_unique<LinuxServiceSetup>(); }

}  // namespace mero::service
