// Update wiring: the dispatcher has logged the command; the update command module does the rest.
#include "main/agent_services_impl.h"
#include "update_command/update_command.h"

namespace mero {
namespace {

// One environment, and with it one busy flag, for the whole process; the update thread is one of
// the process's background jobs.
update_command::UpdateEnvironment update_environment(ThreadSet& jobs) {
  static const update_command::UpdateEnvironment shared = update_command::default_update_environment();
  update_command::UpdateEnvironment env = shared;
  env.spawn = [&jobs](std::function<void()> job) {
    jobs.start("update", [job = std::move(job)](std::stop_token) { job(); });
  };
  return env;
}

update_command::UpdateSession update_session(const SessionFlags& flags, const ServerWriterRef& writer) {
  return {flags.stream_running, writer};
}

}  // namespace

void RealAgentServices::update(const Command::Update& command, const SessionFlags& flags,
                               const ServerWriterRef& writer) {
  update_command::handle_update(command, update_session(flags, writer), update_environment(jobs_));
}

void RealAgentServices::install(const Command::Install& command, const SessionFlags& flags,
                                const ServerWriterRef& writer) {
  update_command::handle_install(command, update_session(flags, writer), update_environment(jobs_));
}

}  // namespace mero
