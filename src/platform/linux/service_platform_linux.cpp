#include "platform/linux/service_session_linux.h"
#include "service/platform_service.h"

namespace mero::service {

std::unique_ptr<SessionPlatform> make_platform_session_platform(
    std::optional<std::filesystem::path> executable) {
  return std::make_unique<LinuxSessionPlatform>(LinuxDisplayPaths{}, std::move(executable));
}

}  // namespace mero::service
