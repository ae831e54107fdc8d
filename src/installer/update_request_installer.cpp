#include "installer/update_request_installer.h"

#include <fstream>
#include <optional>
#include <system_error>

#include "protocol/strict_json.h"
#include "updater/sha256.h"
#include "updater/update_url.h"
#include "util/utf8.h"

namespace mero::installer {
namespace {

// The whole file, or its first MAX_UPDATE_REQUEST_BYTES + 1 bytes when it is longer; nullopt when
// it cannot be opened.
std::optional<std::string> read_request(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(MAX_UPDATE_REQUEST_BYTES + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string string_member(const Json& request, const char* name) {
  if (!request.is_object()) return {};
  const auto it = request.find(name);
  if (it == request.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Result<UpdateRequest> parse_update_request(std::string_view text, const std::string& download_host) {
  if (text.size() > MAX_UPDATE_REQUEST_BYTES) {
    return fail("unreadable update request: larger than " + std::to_string(MAX_UPDATE_REQUEST_BYTES) + " bytes");
  }
  auto request = parse_strict_json(text);
  if (!request) return fail("unreadable update request: " + to_utf8_lossy(request.error()));

  const std::string url = string_member(*request, "url");
  const std::string hash = ascii_lower(string_member(*request, "sha256"));
  auto valid_url = updater::validate_update_url(url, download_host);
  if (!valid_url) return fail(valid_url.error());
  if (!updater::is_sha256_hex(hash)) return fail("update request without a valid SHA-256");
  return UpdateRequest{*valid_url, hash};
}

RequestOutcome process_update_request(const InstallerEnvironment& env) {
  const auto text = read_request(env.request_file);
  if (!text) return RequestOutcome::None;
  std::error_code ignored;
  std::filesystem::remove(env.request_file, ignored);

  auto request = parse_update_request(*text, env.download_host);
  if (!request) {
    env.log("update request refused: " + request.error());
    return RequestOutcome::Refused;
  }

  env.log("update requested: " + request->url);
  updater::SwapOptions options;
  options.url = request->url;
  options.expected_sha256 = request->sha256;
  options.on_rename_refused = updater::RenameRefused::Fail;
  options.keep_new_after_failed_download = true;
  auto swapped = updater::install_binary(options, env.swap);
  if (!swapped) {
    env.log("update failed: " + swapped.error());
    return RequestOutcome::Failed;
  }
  env.log("update installed; restarting");
  return RequestOutcome::Installed;
}

}  // namespace mero::installer
