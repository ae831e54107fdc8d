// Starting the agent in the console session: as the signed-in user when somebody is signed in
// there, else as the service's own account on the sign-in desktop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service_session.h"

namespace mero::service {

enum class AgentAccount { User, System };

struct RunningAgent {
  std::unique_ptr<AgentProcess> process;
  AgentAccount account = AgentAccount::User;
  SessionId session = 0;
};

// "user" or "SYSTEM/winlogon", as the service log names the account.
std::string_view account_label(AgentAccount account);

// Every failure is logged with its own line and leaves no agent for this pass.
std::optional<RunningAgent> launch_agent(SessionPlatform& platform, SessionId session, const ServiceLogFn& log);

}  // namespace mero::service
