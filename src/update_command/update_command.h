// The server's "update" and "install" commands: one update at a time in the whole process, run on
// a thread of its own, which swaps the agent's executable itself when it may write to its folder
// and otherwise hands the update to the service through the request file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/command.h"
#include "protocol/server_writer.h"
#include "updater/install_binary.h"
#include "util/clock.h"

namespace mero::update_command {

// What an update needs from the connection it came in on.
struct UpdateSession {
  // Only ever cleared here: the live stream stops before the process exits.
  std::shared_ptr<std::atomic<bool>> stream_running;
  ServerWriterRef writer;
};

// What an update needs from the process and the machine; tests replace every part.
struct UpdateEnvironment {
  std::string download_host;
  updater::SwapTools swap;
  std::filesystem::path request_file;
  uint32_t process_id = 0;
  Clock* clock = nullptr;
  // Set while an update runs, whichever connection started it: two updates at once would share
  // the executable's .new and .old side files.
  std::shared_ptr<std::atomic<bool>> update_busy;
  // Ends the process at once with the code.
  std::function<void(int)> exit_process;
  // Runs the job on a new thread of the caller's and returns at once.
  std::function<void(std::function<void()>)> spawn;
};

// The build's download host, the real file system and tools, the request file in the program data
// folder, the system clock, an immediate process exit and a fresh busy flag (keep one environment
// for the whole process). spawn is left to the owner of the update threads.
UpdateEnvironment default_update_environment();

// The "install" rule: the trimmed url ends in ".exe", in any letter case.
bool install_url_names_executable(const std::string& url);

// The handlers; the dispatcher has already logged the command.
void handle_update(const Command::Update& command, const UpdateSession& session, const UpdateEnvironment& env);
void handle_install(const Command::Install& command, const UpdateSession& session, const UpdateEnvironment& env);

// Admits one update at a time (update_busy) and starts its thread; another one gets "busy".
void start_update(const std::optional<std::string>& url, const std::optional<std::string>& sha256,
                  const UpdateSession& session, const UpdateEnvironment& env);

// The update thread's work, from URL check to the final status.
void run_update(const std::optional<std::string>& url, const std::optional<std::string>& sha256,
                const UpdateSession& session, const UpdateEnvironment& env);

// Whether a file may be created in folder: creates ".mero-write-probe-<pid>" and deletes it again.
bool folder_is_writable(const std::filesystem::path& folder, uint32_t process_id);

}  // namespace mero::update_command
