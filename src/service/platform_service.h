// The platform's session layer for the service.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "service/session_platform.h"

namespace mero::service {

// executable: the program's own path, taken once when the service starts. (On Linux the system
// reports a running program's file under its new name once a self-update has renamed it to
// ".old"; asking again later would relaunch the old build.)
std::unique_ptr<SessionPlatform> make_platform_session_platform(
    std::optional<std::filesystem::path> executable);

}  // namespace mero::service
