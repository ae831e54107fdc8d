// A file opened for appending whole records, shared with other processes that read, rename or
// delete it while it is open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace mero::platform {

class AppendFile {
 public:
  static Result<AppendFile> open(const std::filesystem::path& path);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // One write of the whole text (looping over partial writes); false when it failed.
  bool write_all(std::string_view text);
  // The file's size now (0 when it cannot be read).
  std::uintmax_t size() const;
  // True while path still names the file this handle writes to (false once another process has
  // renamed or replaced it).
  bool is_at(const std::filesystem::path& path) const;

 private:
  explicit AppendFile(long long handle) : handle_(handle) {}
  long long handle_ = -1;
};

bool stderr_is_terminal();

}  // namespace mero::platform
