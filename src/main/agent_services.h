// The agent's real services: one object that plays every role of agent_roles.h over the real
// modules.
#pragma once

#include <memory>

#include "main/agent_roles.h"

namespace mero {

class AgentServices {
 public:
  virtual ~AgentServices() = default;

  // The roles for the session loop; valid while this object lives.
  virtual AgentRoles roles() = 0;
};

// The real modules. Made once at start-up (which also creates the bridge manager).
std::unique_ptr<AgentServices> make_agent_services();

}  // namespace mero
