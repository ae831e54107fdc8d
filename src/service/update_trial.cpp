/*
 * The trial of a newly installed build, with the clock and the file operations supplied by the
 * caller. start() runs once at the service's start and decides from exe.old whether a trial runs.
 * The service loop then reports each agent's start, its running and its end. A long enough run
 * ends the trial through accept(), and TRIAL_FAILURES abnormal ends end it through roll_back();
 * both clear active_, so later agent events change nothing.
 */
#include "service/update_trial.h"

#include <fmt/format.h>

#include "updater/sha256.h"
#include "updater/update_settings.h"

namespace mero::service {

UpdateTrial::UpdateTrial(updater::SwapFiles& files, std::filesystem::path exe, Clock& clock, ServiceLogFn log,
                         std::chrono::milliseconds accept_after)
    : files_(files), exe_(std::move(exe)), clock_(clock), log_(std::move(log)), accept_after_(accept_after) {}

void UpdateTrial::start() {
  // What a roll-back took out runs no more once the service has restarted.
  files_.clear_away(updater::failed_binary_path(exe_));
  // No replaced build means no trial: a mark left from an earlier run is removed, so the agent
  // does not keep guarding a file that is gone.
  if (!files_.exists(updater::old_binary_path(exe_))) {
    files_.remove(updater::trial_marker_path(exe_));
    return;
  }
  // Set before the mark is written, so the service still judges the build even when the mark
  // cannot be written.
  active_ = true;
  if (auto marked = files_.write_all(updater::trial_marker_path(exe_), ""); !marked) {
    log_("new build on trial, unmarked: " + marked.error());
    return;
  }
  log_("new build on trial");
}

void UpdateTrial::agent_started() { agent_since_ = clock_.now(); }

void UpdateTrial::agent_running() {
  // agent_since_ is empty between an agent's end and the next start, so only an agent running now
  // can earn acceptance.
  if (active_ && agent_since_ && clock_.now() - *agent_since_ >= accept_after_) accept();
}

bool UpdateTrial::agent_ended(bool abnormally) {
  agent_since_.reset();
  if (!active_ || !abnormally) return false;
  // failures_ is never reset, so abnormal ends add up across every agent of this trial; the third
  // one rolls back.
  ++failures_;
  return failures_ >= TRIAL_FAILURES && roll_back();
}

void UpdateTrial::accept() {
  active_ = false;
  files_.clear_away(updater::old_binary_path(exe_));
  files_.remove(updater::trial_marker_path(exe_));
  log_("new build accepted; the replaced build is removed");
}

bool UpdateTrial::roll_back() {
  active_ = false;
  const auto old_exe = updater::old_binary_path(exe_);
  const auto failed = updater::failed_binary_path(exe_);
  // The failed build is read before it moves aside, so that its SHA-256 can be recorded; if the
  // read fails, nothing is recorded.
  const auto bytes = files_.read_all(exe_, updater::MAX_BINARY_SIZE);
  files_.clear_away(failed);
  // The running service's own image can be renamed, not replaced: it moves aside first.
  if (auto aside = files_.rename(exe_, failed); !aside) {
    log_("roll-back failed: " + aside.error().text);
    return false;
  }
  if (auto back = files_.rename(old_exe, exe_); !back) {
    (void)files_.rename(failed, exe_);
    log_("roll-back failed: " + back.error().text);
    return false;
  }
  files_.remove(updater::trial_marker_path(exe_));
  if (bytes) {
    if (auto recorded = files_.write_all(updater::rolled_back_record_path(exe_), updater::sha256_hex(*bytes)); !recorded) {
      log_("roll-back not recorded: " + recorded.error());
    }
  }
  log_(fmt::format("update rolled back: the new build's agent ended abnormally {} times; previous build restored",
                   failures_));
  return true;
}

}  // namespace mero::service
