// The service's loop: every 2 seconds (or at once on a stop request) it installs a pending update
// and then makes sure exactly one agent runs in the console session.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "service/agent_launcher.h"
#include "service/session_platform.h"
#include "platform/stop_event.h"
#include "service/update_trial.h"

namespace mero::service {

inline constexpr std::chrono::milliseconds SERVICE_PASS_INTERVAL{2000};
// The exit code after an installed update, and after the program's file was replaced under the
// running service; the service manager's recovery starts the new build.
inline constexpr int UPDATE_INSTALLED_EXIT_CODE = 3;

// How long the service manager is told a stop may take: the agent's end and UPDATE_STOP_GRACE for
// an update under way, with room to spare.
inline constexpr std::chrono::milliseconds SERVICE_STOP_WAIT_HINT{20000};

// Looks after pending update requests (the work itself runs elsewhere, see UpdateWorker); true
// once an update was installed.
using UpdateRequestHandler = std::function<bool()>;
// True once the program's file holds another file than the one the service started from (the
// agent swapped in a new build); the service then makes way for it.
using ProgramReplacedCheck = std::function<bool()>;

class ServiceLoop {
 public:
  enum class End { Stopped, UpdateInstalled, ProgramReplaced, RolledBack };

  ServiceLoop(SessionPlatform& platform, StopEvent& stop, UpdateRequestHandler update_request, ServiceLogFn log,
              ProgramReplacedCheck program_replaced = {}, UpdateTrial* trial = nullptr)
      : platform_(platform),
        stop_(stop),
        update_request_(std::move(update_request)),
        log_(std::move(log)),
        program_replaced_(std::move(program_replaced)),
        trial_(trial) {}

  // Passes until a stop request, an installed update or a replaced program (the agent is then
  // terminated already).
  End run();
  // One pass after the wait; true when it ends the loop (an installed update, a replaced program, a
  // rolled-back build).
  bool pass();
  // Terminates the agent, if any.
  void terminate_agent();

  const std::optional<RunningAgent>& agent() const { return agent_; }

 private:
  // The reason to restart the running agent, or nullptr to leave it alone.
  const char* restart_reason(SessionId console);

  SessionPlatform& platform_;
  StopEvent& stop_;
  UpdateRequestHandler update_request_;
  ServiceLogFn log_;
  ProgramReplacedCheck program_replaced_;
  UpdateTrial* trial_;
  std::optional<RunningAgent> agent_;
  End end_ = End::Stopped;
};

// The service's life: "service started", the loop, then either the stop ("service stopped", exit
// status 0) or an installed update, replaced program or rolled-back build (exit status
// UPDATE_INSTALLED_EXIT_CODE, without the stop line). A trial, when given, is started first and
// hears of every agent start and end.
// after_start runs right after the first line, before the first pass; before_stop after a stop has
// ended the agent, before the last line (it lets update work under way end).
int run_service(SessionPlatform& platform, StopEvent& stop, const UpdateRequestHandler& update_request,
                const ServiceLogFn& log, const ProgramReplacedCheck& program_replaced = {},
                const std::function<void()>& after_start = {}, const std::function<void()>& before_stop = {},
                UpdateTrial* trial = nullptr);

}  // namespace mero::service
