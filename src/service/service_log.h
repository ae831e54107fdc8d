// The service's own small log: "[<unix seconds>] <message>" lines in one file that starts afresh
// once it has grown past SERVICE_LOG_LIMIT. Each line opens, appends to and closes the file, never
// through a link (see platform/private_log.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "util/clock.h"

namespace mero::service {

inline constexpr std::uintmax_t SERVICE_LOG_LIMIT = 524288;

class ServiceLog {
 public:
  ServiceLog(std::filesystem::path path, Clock& clock) : path_(std::move(path)), clock_(clock) {}

  // Appends one line; a line that cannot be written is dropped. The service loop and the update
  // worker write from their own threads: one line at a time.
  void write(std::string_view message);

  const std::filesystem::path& path() const { return path_; }
  // Another file from now on; an empty path writes nothing.
  void move_to(std::filesystem::path path) {
    const std::lock_guard<std::mutex> held(lock_);
    path_ = std::move(path);
  }

 private:
  std::mutex lock_;
  std::filesystem::path path_;
  Clock& clock_;
};

// "<brenix folder>/mero-service.log".
std::filesystem::path service_log_path(const std::filesystem::path& brenix_folder);

}  // namespace mero::service
