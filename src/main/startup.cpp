#include "main/startup.h"

#include <cstdio>
#include <cstdlib>

#include "identity/identity.h"
#include "logging/agent_log.h"
#include "logging/logger.h"
#include "platform/host.h"
#include "platform/own_files.h"
#include "protocol/messages.h"
#include "service/service_mode.h"
#include "updater/swap_files.h"

#ifndef MERO_DEFAULT_SERVER_HOST
#define MERO_DEFAULT_SERVER_HOST "mero.invalid"
#endif

namespace mero {

ServerTarget parse_server_target(const std::vector<std::string>& arguments) {
  ServerTarget target{MERO_DEFAULT_SERVER_HOST, DEFAULT_SERVER_PORT};
  if (arguments.size() < 2) return target;
  target.host = arguments[1];
  if (arguments.size() < 3) return target;

  // Read by value: leading zeros are allowed however many there are ("000443" is 443).
  std::string_view text = arguments[2];
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return target;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return target;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return target;
  }
  target.port = static_cast<uint16_t>(value);
  return target;
}

std::filesystem::path stale_binary_path(const std::filesystem::path& executable) {
  return updater::old_binary_path(executable);
}

void remove_stale_old_binary() {
  const auto exe = platform::current_executable();
  if (!exe) return;
  // While the service has this build on trial, the replaced one is its way back.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(updater::trial_marker_path(*exe), ec))) return;
  (void)platform::delete_own_file(stale_binary_path(*exe));
}

}  // namespace mero

namespace mero {

std::chrono::milliseconds server_read_timeout(const std::optional<std::string>& setting) {
  if (!setting || setting->empty() || setting->size() > 5) return SERVER_READ_TIMEOUT;
  long long value = 0;
  for (const char c : *setting) {
    if (c < '0' || c > '9') return SERVER_READ_TIMEOUT;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > SERVER_READ_TIMEOUT.count()) return SERVER_READ_TIMEOUT;
  return std::chrono::milliseconds(value);
}

}  // namespace mero
