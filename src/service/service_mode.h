// Service mode: the body behind "--service".
#pragma once

namespace mero {

// Hands control to the service dispatcher; returns the process exit status.
int run_service_dispatcher();

}  // namespace mero
