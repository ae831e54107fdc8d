// The service's session layer on Linux. The console session is the X display that has the local
// seat: the active session of seat0 when systemd-logind runs, else the lowest-numbered local X
// socket; its number is the session id. Somebody is signed in when that display belongs to an
// ordinary user (logind's user session, or the socket's owner); the agent then runs as that user,
// otherwise as root on the display. Either way it gets DISPLAY and XAUTHORITY, and the relocation
// and log settings of the service's own environment so that both use the same folders.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/service_session.h"

namespace mero::service {

struct LinuxDisplayPaths {
  std::filesystem::path x11_sockets = "/tmp/.X11-unix";
  std::filesystem::path proc = "/proc";
  std::filesystem::path logind = "/run/systemd";
};

// A user (or root) and the display an agent is to run on.
struct LinuxAgentToken final : AgentToken {
  uid_t uid = 0;
  gid_t gid = 0;
  std::optional<SessionId> display;
};

class LinuxSessionPlatform final : public SessionPlatform {
 public:
  // executable: what executable() reports, fixed for the platform's life.
  explicit LinuxSessionPlatform(LinuxDisplayPaths paths = {},
                                std::optional<std::filesystem::path> executable = {})
      : paths_(std::move(paths)), executable_(std::move(executable)) {}

  SessionId active_console_session() override;
  TokenRef query_user_token(SessionId session) override;
  TokenRef elevated_linked_token(const AgentToken& user_token) override;
  Result<TokenRef> primary_user_token(TokenRef user_token) override;
  Result<TokenRef> own_process_token() override;
  Result<TokenRef> primary_system_token(const AgentToken& own_token) override;
  Status set_token_session(AgentToken& token, SessionId session) override;
  std::optional<std::filesystem::path> executable() override;
  Result<std::unique_ptr<AgentProcess>> start_agent(const AgentToken& token, const std::filesystem::path& exe,
                                                    AgentDesktop desktop) override;

  // The authority file the X server of the display was started with ("-auth <file>"), when the
  // server runs as root or as owner.
  std::optional<std::filesystem::path> x_server_auth_file(SessionId display, uid_t owner) const;

 private:
  struct SeatSession {
    std::optional<SessionId> display;
    std::optional<uid_t> user;  // an ordinary user's session (not a greeter, not root)
  };
  // nullopt without logind; else the state of seat0's active session (no display when none).
  std::optional<SeatSession> logind_seat_session() const;

  LinuxDisplayPaths paths_;
  std::optional<std::filesystem::path> executable_;
};

}  // namespace mero::service
