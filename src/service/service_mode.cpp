#include "service/service_mode.h"

#include <cstdio>

#include "installer/update_request_installer.h"
#include "platform/host.h"
#include "service/platform_service.h"
#include "service/service_log.h"
#include "service/service_loop.h"
#include "service/stop_event.h"
#include "updater/swap_files.h"
#include "updater/update_settings.h"

namespace mero {

int run_service_dispatcher() {
  service::ServiceLog service_log(service::service_log_path(platform::brenix_dir()), system_clock());
  const service::ServiceLogFn log = [&service_log](std::string_view message) { service_log.write(message); };

  const service::ServiceBody body = [&log](service::StopEvent& stop) {
    // The executable's path is taken once: launching agents and installing updates both need the
    // path the service was installed at, whatever name the running file has later.
    const auto executable = platform::current_executable();
    const auto platform = service::make_platform_session_platform(executable);
    updater::FileSystemSwapFiles service_files(executable);

    installer::InstallerEnvironment installer_env;
    installer_env.request_file = updater::update_request_path(platform::program_data_dir());
    installer_env.download_host = std::string(updater::download_host());
    installer_env.swap = updater::default_swap_tools();
    installer_env.swap.files = &service_files;
    installer_env.log = log;
    const service::UpdateRequestHandler update_request = [&installer_env] {
      return installer::process_update_request(installer_env) == installer::RequestOutcome::Installed;
    };
    return service::run_service(*platform, stop, update_request, log);
  };

  auto status = service::run_platform_service(body, log);
  if (!status) {
    std::fprintf(stderr, "service dispatcher failed: %s\n", status.error().c_str());
    return 1;
  }
  return *status;
}

}  // namespace mero
