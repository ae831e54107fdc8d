// Update wiring.
#include "logging/logger.h"
#include "main/agent_services_impl.h"

namespace mero {

void RealAgentServices::update(const Command::Update&, const SessionFlags&, const ServerWriterRef&) {
  MERO_LOG_WARN(log::targets::AGENT, "Self-update is not available in this build");
}

void RealAgentServices::install(const Command::Install&, const SessionFlags&, const ServerWriterRef&) {
  MERO_LOG_WARN(log::targets::AGENT, "Self-update is not available in this build");
}

}  // namespace mero
