// A new build on trial. The service that finds the replaced build (exe.old) beside its own
// executable at its start has just been restarted into a new build: it keeps exe.old, and marks
// the trial (exe.trial) so that the agent does not delete exe.old at its start either, until the
// agent has run TRIAL_ACCEPT_AFTER without ending (accepted: exe.old and the mark go). An agent
// that ends abnormally TRIAL_FAILURES times before that has the service put exe.old back, record
// the failed build's SHA-256 so that the same update is not taken again, and make way for the
// previous build (the service's exit after an installed update).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "service/agent_launcher.h"
#include "updater/swap_files.h"
#include "util/clock.h"

namespace mero::service {

inline constexpr std::chrono::milliseconds TRIAL_ACCEPT_AFTER{std::chrono::minutes(3)};
inline constexpr int TRIAL_FAILURES = 3;

class UpdateTrial {
 public:
  // accept_after: TRIAL_ACCEPT_AFTER but in tests.
  UpdateTrial(updater::SwapFiles& files, std::filesystem::path exe, Clock& clock, ServiceLogFn log,
              std::chrono::milliseconds accept_after = TRIAL_ACCEPT_AFTER);

  // At the service's start: begins a trial when exe.old is there, else clears what an earlier
  // roll-back left.
  void start();
  bool active() const { return active_; }

  // An agent was started.
  void agent_started();
  // The agent runs: accepts the build once it has run long enough.
  void agent_running();
  // The agent ended by itself; true when that rolled the build back (the service then makes way).
  bool agent_ended(bool abnormally);

 private:
  void accept();
  bool roll_back();

  updater::SwapFiles& files_;
  std::filesystem::path exe_;
  Clock& clock_;
  ServiceLogFn log_;
  std::chrono::milliseconds accept_after_;
  bool active_ = false;
  int failures_ = 0;
  std::optional<std::chrono::steady_clock::time_point> agent_since_;
};

}  // namespace mero::service
