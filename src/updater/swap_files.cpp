/*
 * Carries out the swap's file operations on the real file system and names the side files beside
 * the executable. Failures come back as system_error_text messages. rename also marks a failure as
 * permission denied or file in use, which install_binary uses to choose between handing over and
 * retrying.
 */
#include "updater/swap_files.h"

#include <fstream>

#include "platform/error_text.h"
#include "platform/host.h"
#include "platform/own_files.h"

namespace mero::updater {

Result<std::filesystem::path> FileSystemSwapFiles::current_executable() {
  if (executable_) return *executable_;
  auto exe = platform::current_executable();
  if (!exe) return fail("the system did not report the executable's path");
  return *exe;
}

void FileSystemSwapFiles::remove(const std::filesystem::path& path) { (void)platform::delete_own_file(path); }

void FileSystemSwapFiles::clear_away(const std::filesystem::path& path) {
  // The rename aside happens only when delete_own_file's result is true and the file still exists
  // afterwards.
  if (!platform::delete_own_file(path) || !exists(path)) return;
  // Takes the first free name among path.1 to path.99; for example, exe.old.3 when exe.old.1 and
  // exe.old.2 exist. It returns after that one try whether or not the rename worked, and leaves
  // the file in place when all 99 names are taken.
  for (int n = 1; n <= 99; ++n) {
    auto aside = path;
    aside += "." + std::to_string(n);
    if (exists(aside)) continue;
    if (rename(path, aside)) (void)platform::delete_at_next_restart(aside);
    return;
  }
}

Result<std::vector<uint8_t>> FileSystemSwapFiles::read_all(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(system_error_text(platform::last_file_error()));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return fail("the file's size could not be read");
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<std::uintmax_t>(size) > max_bytes) return fail("file larger than " + std::to_string(max_bytes) + " bytes");
  in.seekg(0, std::ios::beg);
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return fail("short read");
  return bytes;
}

Result<void, FileError> FileSystemSwapFiles::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::error_code ec = platform::rename_replacing(from, to);
  if (!ec) return {};
  std::string text = system_error_text(ec);  // first: it reads the thread's last error
  return fail(FileError{std::move(text), platform::is_permission_denied(ec), platform::is_file_in_use(ec)});
}

Status FileSystemSwapFiles::copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  const auto status = std::filesystem::status(from, ec);
  // replace puts the whole permission set of from onto to, execute bits included; when status
  // fails, this step is skipped and the error is reported below.
  if (!ec) std::filesystem::permissions(to, status.permissions(), std::filesystem::perm_options::replace, ec);
  if (ec) return fail(system_error_text(ec));
  return {};
}

bool FileSystemSwapFiles::exists(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing; an error gives an
  // unknown status, which counts as absent.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

Status FileSystemSwapFiles::write_all(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
    return fail(system_error_text(platform::last_file_error()));
  }
  return {};
}

SwapFiles& real_swap_files() {
  static FileSystemSwapFiles files;
  return files;
}

std::string system_error_text(const std::error_code& error) { return platform::system_error_text(error); }

namespace {

std::filesystem::path appended(const std::filesystem::path& exe, const char* suffix) {
  auto path = exe;
  // Appends to the whole name instead of replacing the extension: agent.exe gives agent.exe.new.
  path += suffix;
  return path;
}

}  // namespace

std::filesystem::path new_binary_path(const std::filesystem::path& exe) { return appended(exe, ".new"); }
std::filesystem::path old_binary_path(const std::filesystem::path& exe) { return appended(exe, ".old"); }
std::filesystem::path trial_marker_path(const std::filesystem::path& exe) { return appended(exe, ".trial"); }
std::filesystem::path failed_binary_path(const std::filesystem::path& exe) { return appended(exe, ".failed"); }
std::filesystem::path rolled_back_record_path(const std::filesystem::path& exe) { return appended(exe, ".rolled-back"); }

}  // namespace mero::updater
