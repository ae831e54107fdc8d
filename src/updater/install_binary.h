// The swap procedure shared by the agent and the service: download beside the running executable
// as exe.new, check it, move the running executable aside to exe.old and put the new one in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "updater/swap_files.h"
#include "util/clock.h"
#include "util/result.h"

namespace mero::updater {

enum class RenameRefused {
  // The agent: leave the swap to the service, which has the rights to do it.
  HandOver,
  // The service: nobody else could do it; the update fails.
  Fail,
};

struct SwapOptions {
  std::string url;  // already validated
  std::optional<std::string> expected_sha256;  // checked when present
  RenameRefused on_rename_refused = RenameRefused::Fail;
  // The service keeps a failed download's exe.new (the next attempt deletes it first); the agent
  // deletes it.
  bool keep_new_after_failed_download = false;
  // Called after the download passed its checks, before the running executable is touched.
  std::function<void()> before_swap;
  // Stopped when the service stops: the download under way ends at once, and the procedure ends
  // with UPDATE_ABANDONED, the executable untouched and exe.new deleted, at any point before the
  // running executable is touched. A swap that has begun goes on to its end.
  std::stop_token stop;
};

inline constexpr const char* UPDATE_ABANDONED = "update abandoned: the service is stopping";

struct SwapOutcome {
  enum class Kind {
    Swapped,   // exe is the new build, exe.old the replaced one
    HandOver,  // renaming exe was refused for lack of permission; exe.new is gone
  };
  Kind kind = Kind::Swapped;
  // HandOver: the SHA-256 of the download, for the service's request.
  std::string sha256;
};

// A fresh download is often held for a moment by a virus scanner reading it: its rename into place
// is tried again every NEW_BINARY_RETRY_STEP while the file is in use, for NEW_BINARY_BUSY_LIMIT
// at most, with the running build back at its name during each wait.
inline constexpr std::chrono::milliseconds NEW_BINARY_RETRY_STEP{250};
inline constexpr std::chrono::milliseconds NEW_BINARY_BUSY_LIMIT{5000};

struct SwapTools {
  SwapFiles* files = nullptr;
  // Ends early (with an error) when stop is requested.
  std::function<Status(const std::string& url, const std::filesystem::path& dest, std::stop_token stop)> download;
  std::function<Status(std::span<const uint8_t> bytes)> check_executable;
  // Waits between tries of the rename into place.
  Clock* clock = &system_clock();
};

// The real file system, download_file and this platform's executable check.
SwapTools default_swap_tools();

Result<SwapOutcome> install_binary(const SwapOptions& options, const SwapTools& tools);

}  // namespace mero::updater
