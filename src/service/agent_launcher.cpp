#include "service/agent_launcher.h"

#include <fmt/format.h>

namespace mero::service {

std::string_view account_label(AgentAccount account) {
  return account == AgentAccount::User ? "user" : "SYSTEM/winlogon";
}

std::optional<RunningAgent> launch_agent(SessionPlatform& platform, SessionId session, const ServiceLogFn& log) {
  const auto exe = platform.executable();
  if (!exe) return std::nullopt;

  TokenRef token;
  AgentAccount account = AgentAccount::User;
  if (TokenRef user_token = platform.query_user_token(session)) {
    if (TokenRef full_token = platform.elevated_linked_token(*user_token)) {
      user_token = std::move(full_token);
      log("using the signed-in administrator's full token");
    }
    auto primary = platform.primary_user_token(std::move(user_token));
    if (!primary) {
      log("DuplicateTokenEx(user) failed");
      return std::nullopt;
    }
    token = std::move(*primary);
  } else {
    auto own = platform.own_process_token();
    if (!own) {
      log("OpenProcessToken failed");
      return std::nullopt;
    }
    auto primary = platform.primary_system_token(**own);
    if (!primary) {
      log("DuplicateTokenEx(system) failed");
      return std::nullopt;
    }
    if (auto moved = platform.set_token_session(**primary, session); !moved) {
      log("SetTokenInformation(TokenSessionId) failed");
      return std::nullopt;
    }
    token = std::move(*primary);
    account = AgentAccount::System;
  }

  const AgentDesktop desktop = account == AgentAccount::User ? AgentDesktop::User : AgentDesktop::SignIn;
  auto process = platform.start_agent(*token, *exe, desktop);
  if (!process) {
    log("CreateProcessAsUser failed: " + process.error());
    return std::nullopt;
  }
  log(fmt::format("agent started pid={} session={} as={}", (*process)->pid(), session, account_label(account)));
  return RunningAgent{std::move(*process), account, session};
}

}  // namespace mero::service
