// The platform's session layer for the service.
#pragma once

#include <memory>

#include "service/session_platform.h"

namespace mero::service {

std::unique_ptr<SessionPlatform> make_platform_session_platform();

}  // namespace mero::service
