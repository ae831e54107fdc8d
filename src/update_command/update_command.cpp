#include "update_command/update_command.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "logging/logger.h"
#include "platform/host.h"
#include "platform/own_files.h"
#include "platform/process_id.h"
#include "update_command/update_request_writer.h"
#include "updater/update_settings.h"
#include "updater/update_url.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace mero::update_command {
namespace {

constexpr auto AGENT = log::targets::AGENT;
constexpr std::chrono::milliseconds EXIT_DELAY{600};

// {"detail":...,"update":...}; a status that cannot be sent (connection gone) is dropped.
void send_status(const UpdateSession& session, const char* state, const std::string& detail) {
  if (!session.writer) return;
  Json message;
  message["detail"] = detail;
  message["update"] = state;
  (void)send_json(*session.writer, message);
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || trim_unicode(*text).empty()) return std::nullopt;
  return text;
}

// The process is free for a new update before the final status goes out, so that a server
// answering it with a new update is not turned away as busy.
void fail_update(const UpdateSession& session, const UpdateEnvironment& env, const std::string& error) {
  MERO_LOG_WARN(AGENT, "Self-update failed: {}", error);
  env.update_busy->store(false);
  send_status(session, "fail", error);
}

void hand_over(const std::string& url, const std::string& sha256, const UpdateSession& session,
               const UpdateEnvironment& env) {
  if (auto written = write_update_request(url, sha256, env.request_file, env.download_host); !written) {
    fail_update(session, env, written.error());
    return;
  }
  env.update_busy->store(false);
  send_status(session, "handed", "the Mero service installs it and restarts the agent");
}

}  // namespace

UpdateEnvironment default_update_environment() {
  UpdateEnvironment env;
  env.download_host = std::string(updater::download_host());
  env.swap = updater::default_swap_tools();
  env.request_file = updater::update_request_path(platform::program_data_dir());
  env.process_id = current_process_id();
  env.clock = &system_clock();
  env.update_busy = std::make_shared<std::atomic<bool>>(false);
  env.exit_process = [](int code) { std::_Exit(code); };
  env.spawn = [](std::function<void()> job) {
    try {
      std::thread(std::move(job)).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "cannot start the update thread: %s\n", e.what());
      std::abort();
    }
  };
  return env;
}

bool install_url_names_executable(const std::string& url) {
  const std::string_view trimmed = trim_unicode(url);
  if (trimmed.size() < 4) return false;
  std::string suffix(trimmed.substr(trimmed.size() - 4));
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return suffix == ".exe";
}

void handle_update(const Command::Update& command, const UpdateSession& session, const UpdateEnvironment& env) {
  start_update(command.url, command.sha256, session, env);
}

void handle_install(const Command::Install& command, const UpdateSession& session, const UpdateEnvironment& env) {
  if (!install_url_names_executable(command.url)) return;
  start_update(command.url, non_blank(command.sha256), session, env);
}

void start_update(const std::optional<std::string>& url, const std::optional<std::string>& sha256,
                  const UpdateSession& session, const UpdateEnvironment& env) {
  if (env.update_busy->exchange(true)) {
    MERO_LOG_INFO(AGENT, "Update already in progress, ignoring duplicate request");
    send_status(session, "busy", "update already in progress");
    return;
  }
  env.spawn([url, sha256, session, env] { run_update(url, sha256, session, env); });
}

bool folder_is_writable(const std::filesystem::path& folder, uint32_t process_id) {
  if (folder.empty()) return false;
  const auto probe = folder / (".mero-write-probe-" + std::to_string(process_id));
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return false;
  }
  (void)platform::delete_own_file(probe);
  return true;
}

void run_update(const std::optional<std::string>& url, const std::optional<std::string>& sha256,
                const UpdateSession& session, const UpdateEnvironment& env) {
  const auto requested = non_blank(url);
  auto valid_url = updater::validate_update_url(
      requested ? *requested : updater::default_update_url(env.download_host), env.download_host);
  if (!valid_url) return fail_update(session, env, valid_url.error());
  const std::string& update_url = *valid_url;
  // "install" has already dropped a blank hash; any other given hash is checked, so one of spaces
  // only mismatches.
  const auto expected_sha256 = sha256 && !sha256->empty() ? sha256 : std::nullopt;

  auto exe = env.swap.files->current_executable();
  if (!exe) return fail_update(session, env, "current_exe failed: " + exe.error());

  if (!folder_is_writable(exe->parent_path(), env.process_id)) {
    return hand_over(update_url, expected_sha256.value_or(""), session, env);
  }

  send_status(session, "downloading", update_url);
  updater::SwapOptions options;
  options.url = update_url;
  options.expected_sha256 = expected_sha256;
  options.on_rename_refused = updater::RenameRefused::HandOver;
  options.keep_new_after_failed_download = false;
  options.before_swap = [&session] { send_status(session, "swapping", "replacing binary"); };
  auto swapped = updater::install_binary(options, env.swap);
  if (!swapped) return fail_update(session, env, swapped.error());
  if (swapped->kind == updater::SwapOutcome::Kind::HandOver) {
    return hand_over(update_url, swapped->sha256, session, env);
  }

  send_status(session, "restarting", "binary updated; exiting for service respawn");
  session.stream_running->store(false);
  env.clock->sleep_for(EXIT_DELAY);
  env.exit_process(0);
}

}  // namespace mero::update_command
