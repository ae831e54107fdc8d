#include "platform/linux/service_session_linux.h"
#include "service/platform_service.h"

namespace mero::service {

std::unique_ptr<SessionPlatform> make_platform_session_platform() { return std::make_unique<LinuxSessionPlatform>(); }

}  // namespace mero::service
