// A fake running executable in a temporary folder, with file operations that can be made to fail.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "update_fixtures.h"
#include "updater/executable_checks.h"
#include "updater/install_binary.h"
#include "platform/program_runner.h"

namespace mero::test {

// The real file system, except that the running executable is the fixture's and chosen renames or
// reads fail.
class FixtureFiles : public updater::FileSystemSwapFiles {
 public:
  std::optional<std::filesystem::path> exe;
  // Called for every rename; an error makes it fail without touching anything.
  std::function<std::optional<updater::FileError>(const std::filesystem::path&, const std::filesystem::path&)> rename_fault;
  std::vector<std::string> renames;

  Result<std::filesystem::path> current_executable() override {
    if (!exe) return fail("No such file or directory (os error 2)");
    return *exe;
  }
  Result<void, updater::FileError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    renames.push_back(from.filename().string() + " -> " + to.filename().string());
    if (rename_fault) {
      if (auto fault = rename_fault(from, to)) return fail(*fault);
    }
    return updater::FileSystemSwapFiles::rename(from, to);
  }
};

inline updater::FileError permission_denied() { return {"Permission denied (os error 13)", true}; }
inline updater::FileError device_busy() { return {"Device or resource busy (os error 16)", false}; }
inline updater::FileError sharing_violation() {
  return {"The process cannot access the file because it is being used by another process. (os error 32)", false, true};
}

struct SwapFixture {
  TempDir dir;
  std::filesystem::path exe = dir / "mero-agent";
  std::filesystem::path new_exe = dir / "mero-agent.new";
  std::filesystem::path old_exe = dir / "mero-agent.old";
  std::vector<uint8_t> old_build = elf_image(updater::MIN_BINARY_SIZE + 1);
  std::vector<uint8_t> new_build = elf_image(updater::MIN_BINARY_SIZE + 2);
  FixtureFiles files;
  // What the fake download writes to its destination, and whether it then fails. A stop request
  // ends it with a part of the file written, as the tools end, unless it finished first.
  std::optional<std::string> download_error;
  bool download_finishes_before_stop = false;
  std::vector<std::string> downloads;
  // Takes the waits between tries of a rename.
  FakeClock clock;

  SwapFixture() {
    files.exe = exe;
    write_file(exe, old_build);
  }

  updater::SwapTools tools() {
    return updater::SwapTools{
        &files,
        [this](const std::string& url, const std::filesystem::path& dest, std::stop_token stop) -> Status {
          downloads.push_back(url);
          if (stop.stop_requested() && !download_finishes_before_stop) {
            write_file(dest, std::vector<uint8_t>(new_build.begin(), new_build.begin() + 1000));
            return fail(std::string(updater::PROGRAM_STOPPED));
          }
          write_file(dest, new_build);
          if (download_error) return fail(*download_error);
          return {};
        },
        [](std::span<const uint8_t> bytes) { return updater::check_elf_binary(bytes); },
        &clock,
    };
  }

  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace mero::test
