#include "service/service_mode.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/update_request_installer.h"
#include "platform/host.h"
#include "platform/test_setting.h"
#include "service/platform_service.h"
#include "service/service_log.h"
#include "service/service_loop.h"
#include "service/service_setup.h"
#include "platform/stop_event.h"
#include "service/update_trial.h"
#include "service/update_worker.h"
#include "updater/swap_files.h"
#include "updater/update_settings.h"

namespace mero {
namespace {

// A test build may shorten the trial of a new build (MERO_UPDATE_TRIAL_MS).
std::chrono::milliseconds trial_accept_after() {
  const auto setting = platform::test_setting("MERO_UPDATE_TRIAL_MS");
  if (!setting) return service::TRIAL_ACCEPT_AFTER;
  uint32_t value = 0;
  const char* end = setting->data() + setting->size();
  const auto [stop, error] = std::from_chars(setting->data(), end, value);
  if (error != std::errc() || stop != end) return service::TRIAL_ACCEPT_AFTER;
  return std::chrono::milliseconds(value);
}

}  // namespace

int run_service_dispatcher() {
  const auto brenix = platform::brenix_dir();
  const auto program_data = platform::program_data_dir();
  // Shared with the update worker, whose thread may outlive this frame when a stop finds it held.
  const auto service_log = std::make_shared<service::ServiceLog>(service::service_log_path(brenix), system_clock());
  const service::ServiceLogFn log = [service_log](std::string_view message) { service_log->write(message); };

  const service::ServiceBody body = [&](service::StopEvent& stop) {
    // The folders' rights come first: until they are known to be safe the service writes nothing
    // into them, not even its log, so the lines wait.
    std::vector<std::string> setup_lines;
    const auto setup = service::make_platform_service_setup();
    const auto folders = service::prepare_service(*setup, brenix, program_data, service_log->path(),
                                                  [&setup_lines](std::string_view line) { setup_lines.emplace_back(line); });
    if (!folders.brenix) {
      service_log->move_to(folders.program_data ? service::service_log_path(program_data) : std::filesystem::path());
    }

    // The executable's path is taken once: launching agents and installing updates both need the
    // path the service was installed at, whatever name the running file has later.
    const auto executable = platform::current_executable();
    const auto platform = service::make_platform_session_platform(executable);
    // What an update run touches is owned with it (see UpdateWorker).
    struct UpdateState {
      updater::FileSystemSwapFiles files;
      installer::InstallerEnvironment env;
    };
    const auto update = std::make_shared<UpdateState>(UpdateState{updater::FileSystemSwapFiles(executable), {}});
    // The build the last update replaced stays until the new one has proved itself.
    std::optional<service::UpdateTrial> trial;
    if (executable) trial.emplace(update->files, *executable, system_clock(), log, trial_accept_after());

    if (folders.program_data) update->env.request_file = updater::update_request_path(program_data);
    update->env.download_host = std::string(updater::download_host());
    update->env.swap = updater::default_swap_tools();
    update->env.swap.files = &update->files;
    update->env.log = log;
    service::UpdateWorker worker([update](const std::atomic<bool>& stopping) {
      if (update->env.request_file.empty()) return false;
      update->env.stopping = [&stopping] { return stopping.load(); };
      return installer::process_update_request(update->env) == installer::RequestOutcome::Installed;
    });
    // A request waits while a new build is on trial: a roll-back and a swap must not cross, and
    // exe.old has to stay the build to go back to.
    const service::UpdateRequestHandler update_request = [&worker, &trial] {
      return !(trial && trial->active()) && worker.poll();
    };
    const auto started_from = executable ? platform::file_identity(*executable) : std::nullopt;
    const service::ProgramReplacedCheck program_replaced = [&executable, &started_from] {
      if (!executable || !started_from) return false;
      const auto now = platform::file_identity(*executable);
      return now && *now != *started_from;
    };
    return service::run_service(
        *platform, stop, update_request, log, program_replaced, [&] { for (const auto& line : setup_lines) log(line); },
        [&worker] { worker.finish(service::UPDATE_STOP_GRACE); }, trial ? &*trial : nullptr);
  };

  auto status = service::run_platform_service(body, log);
  if (!status) {
    std::fprintf(stderr, "service dispatcher failed: %s\n", status.error().c_str());
    return 1;
  }
  return *status;
}

}  // namespace mero
