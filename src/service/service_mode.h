// Service mode: the body behind "--service".
#pragma once

namespace mero {

// Runs the service until it is stopped or has installed an update; returns the process exit
// status (0 after a stop, 3 after an installed update, 1 when the service could not start).
int run_service_dispatcher();

}  // namespace mero
