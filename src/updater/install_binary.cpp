#include "updater/install_binary.h"

#include "updater/download.h"
#include "platform/exe_format.h"
#include "updater/sha256.h"
#include "updater/update_settings.h"

namespace mero::updater {

SwapTools default_swap_tools() {
  return SwapTools{
      &real_swap_files(),
      [](const std::string& url, const std::filesystem::path& dest) { return download_file(url, dest); },
      [](std::span<const uint8_t> bytes) { return check_native_executable(bytes); },
  };
}

Result<SwapOutcome> install_binary(const SwapOptions& options, const SwapTools& tools) {
  SwapFiles& files = *tools.files;

  auto exe_result = files.current_executable();
  if (!exe_result) return fail("current_exe failed: " + exe_result.error());
  const std::filesystem::path exe = *exe_result;
  const std::filesystem::path new_exe = new_binary_path(exe);
  const std::filesystem::path old_exe = old_binary_path(exe);

  files.remove(new_exe);
  if (auto downloaded = tools.download(options.url, new_exe); !downloaded) {
    if (!options.keep_new_after_failed_download) files.remove(new_exe);
    return fail(downloaded.error());
  }

  auto bytes = files.read_all(new_exe, MAX_BINARY_SIZE);
  if (!bytes) {
    files.remove(new_exe);
    return fail("read downloaded binary: " + bytes.error());
  }
  Status checked = tools.check_executable(*bytes);
  if (checked && options.expected_sha256) checked = verify_sha256(*bytes, *options.expected_sha256);
  if (!checked) {
    files.remove(new_exe);
    return fail(checked.error());
  }
  // A build this PC already took back after it failed is not installed again.
  if (auto record = files.read_all(rolled_back_record_path(exe), 256); record) {
    const std::string digest = sha256_hex(*bytes);
    if (std::string(record->begin(), record->end()) == digest) {
      files.remove(new_exe);
      return fail("this build was rolled back on this PC: " + digest);
    }
  }
  // A fresh download carries default permissions; where files have an executable bit it must
  // get the running executable's, or the new build could not be started.
  if (auto runnable = files.copy_permissions(exe, new_exe); !runnable) {
    files.remove(new_exe);
    return fail("make downloaded binary executable: " + runnable.error());
  }

  if (options.abandon && options.abandon()) {
    files.remove(new_exe);
    return fail(UPDATE_ABANDONED);
  }
  if (options.before_swap) options.before_swap();

  // The replaced build of the last update may still run (the service runs from it until it
  // restarts): it is put out of the way rather than blocking this update.
  files.clear_away(old_exe);
  // The executable's name is empty only between the two renames: while the fresh download is held
  // (a virus scanner reading it), the running build goes back into place for each wait, so that a
  // process ended meanwhile (a shutdown) leaves a build there to start.
  std::chrono::milliseconds waited{0};
  while (true) {
    if (auto moved = files.rename(exe, old_exe); !moved) {
      files.remove(new_exe);
      if (moved.error().permission_denied && options.on_rename_refused == RenameRefused::HandOver) {
        return SwapOutcome{SwapOutcome::Kind::HandOver, sha256_hex(*bytes)};
      }
      return fail("rename active binary to .old failed: " + moved.error().text);
    }
    auto placed = files.rename(new_exe, exe);
    if (placed) return SwapOutcome{SwapOutcome::Kind::Swapped, {}};
    const bool restored = files.rename(old_exe, exe).ok();
    if (!restored || !placed.error().in_use || waited >= NEW_BINARY_BUSY_LIMIT) {
      files.remove(new_exe);
      return fail("swap new binary into place failed: " + placed.error().text);
    }
    tools.clock->sleep_for(NEW_BINARY_RETRY_STEP);
    waited += NEW_BINARY_RETRY_STEP;
  }
}

}  // namespace mero::updater
