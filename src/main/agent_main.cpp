#include <cstdlib>

#include "identity/identity.h"
#include "local/hub_thread.h"
#include "logging/agent_log.h"
#include "logging/logger.h"
#include "main/agent_services.h"
#include "main/startup.h"
#include "platform/host.h"
#include "platform/test_setting.h"
#include "protocol/messages.h"
#include "screen/virtual_desk.h"
#include "service/service_mode.h"

namespace mero {
namespace {

// A test build plays a build that cannot start while a file "<executable>.test-exit-at-start"
// lies beside it: the agent ends at once with status 70 (the service's roll-back of a new build is
// tested so). The service itself runs as usual.
void exit_if_made_to_fail() {
  const auto exe = platform::current_executable();
  if (!exe) return;
  auto flag = *exe;
  flag += ".test-exit-at-start";
  std::error_code ec;
  if (std::filesystem::exists(flag, ec)) std::exit(70);
}

}  // namespace

int agent_main(const std::vector<std::string>& arguments) {
  if (arguments.size() >= 2 && arguments[1] == "--service") return run_service_dispatcher();
  if constexpr (platform::TEST_HOOKS_ENABLED) exit_if_made_to_fail();

  log::init_agent_log();
  const auto guard = platform::acquire_single_instance_guard();
  if (guard == platform::InstanceGuard::AlreadyRunning) std::exit(0);
  if (guard == platform::InstanceGuard::Untrusted) {
    // A name taken by an account of fewer rights (made to keep agents away) does not stop this one.
    MERO_LOG_WARN(log::targets::AGENT, "The single-instance mutex is held by another account; starting without it");
  }
  remove_stale_old_binary();
  platform::make_dpi_aware();
  const ServerTarget target = parse_server_target(arguments);
  const std::string device_id = load_or_create_device_id();
  const std::string model = machine_model();

  constexpr auto AGENT = log::targets::AGENT;
  MERO_LOG_INFO(AGENT, "Mero agent v{} starting (plain GDI capture, no ffmpeg)", AGENT_VERSION);
  MERO_LOG_INFO(AGENT, "Device ID: {} | Model: {}", device_id, model);
  MERO_LOG_INFO(AGENT, "Target: {}:{}", target.host, target.port);

  auto services = make_agent_services();
  const VirtualDesk desk = virtual_desk();
  // Owned here for the life of the process (the session loop never returns).
  const std::jthread hub = local::start_hub_thread(hub_hello(model, device_id, lan_address(), desk.width, desk.height));
  ServerLoop loop(AgentContext{target, device_id, model}, services->roles(), system_clock());
  loop.set_read_timeout(server_read_timeout(platform::test_setting("MERO_SERVER_READ_TIMEOUT_MS")));
  loop.run();
}

}  // namespace mero
