/*
 * Turns an update order into the request file the service picks up. write_update_request first
 * checks the URL against the host and then the SHA-256 text. It then writes update_request_json's
 * text to a temporary file beside the target and renames that file over the target. Once writing
 * has begun, each failure returns a message and removes the temporary file.
 */
#include "update_command/update_request_writer.h"

#include <fstream>
#include <system_error>

#include "platform/error_text.h"
#include "platform/process_id.h"
#include "updater/sha256.h"
#include "updater/swap_files.h"
#include "updater/update_url.h"
#include "util/json_text.h"

namespace mero::update_command {

std::string update_request_json(std::string_view sha256, std::string_view url) {
  OrderedJson request;
  request["sha256"] = std::string(sha256);
  request["url"] = std::string(url);
  return to_compact_json(request);
}

Status write_update_request(std::string_view url, std::string_view sha256, const std::filesystem::path& request_file,
                            std::string_view host) {
  auto valid_url = updater::validate_update_url(url, host);
  if (!valid_url) return fail(valid_url.error());
  // Normalizing first lets an upper-case or space-padded digest pass is_sha256_hex, and the
  // request always carries the lower-case form.
  const std::string hash = updater::normalize_sha256_text(sha256);
  if (!updater::is_sha256_hex(hash)) return fail("the service installs an update only with its SHA-256");

  std::error_code ec;
  std::filesystem::create_directories(request_file.parent_path(), ec);
  if (ec) return fail("make update folder: " + updater::system_error_text(ec));

  // Written beside the target and renamed over it, so the service never reads a half-written file.
  auto partial = request_file;
  // The process id in the name keeps two processes that write at the same time from sharing one
  // temporary file.
  partial += ".part-" + std::to_string(current_process_id());
  const std::string text = update_request_json(hash, *valid_url);
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return fail("write update request: " + updater::system_error_text(platform::last_file_error()));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      std::filesystem::remove(partial, ec);
      return fail("write update request: could not write the whole request");
    }
  }
  std::filesystem::rename(partial, request_file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return fail("write update request: " + updater::system_error_text(ec));
  }
  return {};
}

}  // namespace mero::update_command
