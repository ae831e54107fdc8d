// The platform's side of service mode: the session layer, and hosting the service under the
// system's service manager.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "service/agent_launcher.h"
#include "service/session_platform.h"
#include "platform/stop_event.h"
#include "util/result.h"

namespace mero::service {

// executable: the program's own path, taken once when the service starts. (On Linux the system
// reports a running program's file under its new name once a self-update has renamed it to
// ".old"; asking again later would relaunch the old build.)
std::unique_ptr<SessionPlatform> make_platform_session_platform(
    std::optional<std::filesystem::path> executable);

// The service's work: runs until the stop control fires (or an update is installed) and gives
// the process exit status.
using ServiceBody = std::function<int(StopEvent& stop)>;

// Runs the body as this system's service and gives its exit status. On Windows the Service
// Control Manager's dispatcher calls the service entry, which registers the control handler,
// reports running, runs the body and reports stopped (or, after an installed update, ends the
// process with the body's status without reporting stopped). On Linux the body runs at once with
// SIGTERM/SIGINT as its stop control. The error is the system's text when the process cannot
// become a service (on Windows, when it was not started by the Service Control Manager).
Result<int> run_platform_service(const ServiceBody& body, const ServiceLogFn& log);

}  // namespace mero::service
