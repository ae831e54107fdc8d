#include "main/agent_services.h"

#include "main/agent_services_impl.h"

namespace mero {

std::unique_ptr<AgentServices> make_agent_services() { return std::make_unique<RealAgentServices>(); }

}  // namespace mero
