#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "platform/own_files.h"

namespace mero::platform {

std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

std::error_code delete_own_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return {errno, std::generic_category()};
}

// A file's name can be changed or removed here whoever has it open.
bool is_file_in_use(const std::error_code& error) { return error == std::errc::text_file_busy; }

}  // namespace mero::platform
