#include "installer/update_request_installer.h"

#include "platform/regular_file.h"
#include "protocol/strict_json.h"
#include "updater/sha256.h"
#include "updater/update_url.h"
#include "util/utf8.h"

namespace mero::installer {
namespace {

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

RequestOutcome process_update_request(InstallerEnvironment& env) {
  // Opened once without following links, read and deleted through that one open; anything but a
  // plain file (a link, a junction, a folder, a pipe, a second name of another file) is left alone.
  const auto taken = platform::take_regular_file(env.request_file, MAX_UPDATE_REQUEST_BYTES + 1);
  if (taken.kind == platform::TakenFile::Kind::Refused) {
    // Said once for as long as the same thing stays there, not in every pass.
    if (env.reported_refusal != taken.reason) env.log("update request refused: the request path is " + taken.reason + "; left alone");
    env.reported_refusal = taken.reason;
    return RequestOutcome::Refused;
  }
  env.reported_refusal.clear();
  if (taken.kind == platform::TakenFile::Kind::Missing) return RequestOutcome::None;

  auto request = parse_update_request(taken.text, env.download_host);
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
  options.stop = env.stop;
  auto swapped = updater::install_binary(options, env.swap);
  if (!swapped) {
    env.log("update failed: " + swapped.error());
    return RequestOutcome::Failed;
  }
  env.log("update installed; restarting");
  return RequestOutcome::Installed;
}

}  // namespace mero::installer
