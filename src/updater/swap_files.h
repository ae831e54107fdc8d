// The file operations of the executable swap, behind an interface so that tests can make any
// step fail (a refused rename above all) without touching real permissions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/result.h"

namespace mero::updater {

struct FileError {
  std::string text;
  // The operation was refused for lack of permission (access denied).
  bool permission_denied = false;
  // Another program holds the file right now (see platform::is_file_in_use); may pass.
  bool in_use = false;
};

class SwapFiles {
 public:
  virtual ~SwapFiles() = default;
  // Path of the running executable as the system reports it.
  virtual Result<std::filesystem::path> current_executable() = 0;
  // Deletes the file if present; errors are ignored.
  virtual void remove(const std::filesystem::path& path) = 0;
  // Deletes the file if present. One that cannot be deleted (the image a process still runs from,
  // which Windows keeps) is renamed to a free name beside it and left to the system to delete at
  // its next start, so that its own name is free again. Errors are ignored.
  virtual void clear_away(const std::filesystem::path& path) = 0;
  // The whole file; a file larger than max_bytes is refused without being read.
  virtual Result<std::vector<uint8_t>> read_all(const std::filesystem::path& path, std::size_t max_bytes) = 0;
  // Renames, replacing an existing target.
  virtual Result<void, FileError> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Whether anything (also a link) has the name.
  virtual bool exists(const std::filesystem::path& path) = 0;
  // Writes the file afresh (the program's own small side files).
  virtual Status write_all(const std::filesystem::path& path, std::string_view text) = 0;
  // Gives to the permissions of from (a download must be as runnable as the executable it replaces).
  virtual Status copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

// The real file system; the running executable is the one the system reports, or the path given
// here (the service takes it once at start: after a swap the system reports the ".old" name).
class FileSystemSwapFiles : public SwapFiles {
 public:
  explicit FileSystemSwapFiles(std::optional<std::filesystem::path> executable = std::nullopt)
      : executable_(std::move(executable)) {}
  Result<std::filesystem::path> current_executable() override;
  void remove(const std::filesystem::path& path) override;
  void clear_away(const std::filesystem::path& path) override;
  Result<std::vector<uint8_t>> read_all(const std::filesystem::path& path, std::size_t max_bytes) override;
  Result<void, FileError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to) override;
  bool exists(const std::filesystem::path& path) override;
  Status write_all(const std::filesystem::path& path, std::string_view text) override;

 private:
  std::optional<std::filesystem::path> executable_;
};

SwapFiles& real_swap_files();

// "<message> (os error <code>)", the form every system error takes in update messages.
std::string system_error_text(const std::error_code& error);

// exe with ".new" / ".old" appended to the whole file name.
std::filesystem::path new_binary_path(const std::filesystem::path& exe);
std::filesystem::path old_binary_path(const std::filesystem::path& exe);
// The service's side files, in the program's folder where only administrators write: exe.trial
// while the build in exe is on trial (exe.old is kept for a roll-back until it ends); exe.failed,
// the build a roll-back took out; exe.rolled-back, the SHA-256 of that build, which is not taken
// again.
std::filesystem::path trial_marker_path(const std::filesystem::path& exe);
std::filesystem::path failed_binary_path(const std::filesystem::path& exe);
std::filesystem::path rolled_back_record_path(const std::filesystem::path& exe);

}  // namespace mero::updater
