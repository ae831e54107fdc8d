#include "service/service_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/private_log.h"

namespace mero::service {

void ServiceLog::write(std::string_view message) {
  const std::lock_guard<std::mutex> held(lock_);
  if (path_.empty()) return;
  const int64_t seconds = std::max<int64_t>(0, clock_.unix_seconds());
  (void)platform::append_private_log(path_, fmt::format("[{}] {}\n", seconds, message), SERVICE_LOG_LIMIT);
}

std::filesystem::path service_log_path(const std::filesystem::path& brenix_folder) {
  return brenix_folder / "mero-service.log";
}

}  // namespace mero::service
