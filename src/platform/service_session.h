// What the service needs from the system to keep one agent running in the console session: the
// console session, the identity an agent runs under, and the agent's process. Windows answers with
// sessions, tokens and process handles; other platforms map these onto their own notions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace mero::service {

// Where the service's log lines go.
using ServiceLogFn = std::function<void(std::string_view message)>;

using SessionId = uint32_t;
// The console session query's answer while no session owns the console.
inline constexpr SessionId NO_CONSOLE_SESSION = 0xFFFFFFFF;

// The identity an agent process is started with (a token). Released when destroyed.
class AgentToken {
 public:
  virtual ~AgentToken() = default;
};
using TokenRef = std::unique_ptr<AgentToken>;

// Where the agent's window station and desktop are: the signed-in user's desktop or the sign-in
// desktop used while nobody is signed in.
enum class AgentDesktop { User, SignIn };

// A started agent. Destroying it closes the handle but leaves the process alone.
class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  virtual uint32_t pid() const = 0;
  // A zero wait: true once the process has ended.
  virtual bool has_exited() = 0;
  // True once the process has ended by itself with a status other than 0 (a crash, a build that
  // cannot start); false while it runs, after a clean exit and after terminate().
  virtual bool exited_abnormally() = 0;
  // Ends the process (exit code 0); harmless when it has ended already.
  virtual void terminate() = 0;
};

class SessionPlatform {
 public:
  virtual ~SessionPlatform() = default;

  // The session that owns the physical console, or NO_CONSOLE_SESSION.
  virtual SessionId active_console_session() = 0;
  // The signed-in user's token for the session; nullptr when nobody is signed in there.
  virtual TokenRef query_user_token(SessionId session) = 0;
  // The user's elevated linked token (an administrator's full token); nullptr when there is none
  // or it is not elevated.
  virtual TokenRef elevated_linked_token(const AgentToken& user_token) = 0;
  // A primary token made from the user's token, which is consumed.
  virtual Result<TokenRef> primary_user_token(TokenRef user_token) = 0;
  // The service's own token.
  virtual Result<TokenRef> own_process_token() = 0;
  // A primary token made from the service's own token.
  virtual Result<TokenRef> primary_system_token(const AgentToken& own_token) = 0;
  // Moves a system token into the session.
  virtual Status set_token_session(AgentToken& token, SessionId session) = 0;
  // The program's own executable; nullopt when it cannot be determined.
  virtual std::optional<std::filesystem::path> executable() = 0;
  // Starts the executable without arguments under the token on the desktop, with the token's own
  // environment. The error carries the system's description and code.
  virtual Result<std::unique_ptr<AgentProcess>> start_agent(const AgentToken& token, const std::filesystem::path& exe,
                                                            AgentDesktop desktop) = 0;
};

}  // namespace mero::service
