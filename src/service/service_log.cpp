#include "service/service_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/append_file.h"

namespace mero::service {

void ServiceLog::write(std::string_view message) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  if (!ec && size > SERVICE_LOG_LIMIT) std::filesystem::remove(path_, ec);

  auto file = platform::AppendFile::open(path_);
  if (!file) return;
  const int64_t seconds = std::max<int64_t>(0, clock_.unix_seconds());
  (void)file->write_all(fmt::format("[{}] {}\n", seconds, message));
}

std::filesystem::path service_log_path(const std::filesystem::path& brenix_folder) {
  return brenix_folder / "mero-service.log";
}

}  // namespace mero::service
