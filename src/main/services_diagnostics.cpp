// Diagnostics and network sweep wiring.
#include "logging/logger.h"
#include "main/agent_services_impl.h"

namespace mero {

void RealAgentServices::start_diagnostics(const ServerWriterRef&) {
  MERO_LOG_WARN(log::targets::AGENT, "Diagnostics are not available in this build");
}

void RealAgentServices::netscan(const Command::Netscan&, const ServerWriterRef&) {
  MERO_LOG_WARN(log::targets::AGENT, "Network sweeps are not available in this build");
}

}  // namespace mero
