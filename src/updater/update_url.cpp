#include "updater/update_url.h"

#include "updater/update_settings.h"
#include "util/utf8.h"

namespace mero::updater {
namespace {

// curl expands "[a-b]" and "{a,b}" in a URL into several downloads, and a download file name
// needs nothing beyond printable ASCII: control characters and every non-ASCII character (some of
// which PowerShell reads as quotes) never reach the download tools.
bool has_unsafe_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) return true;
    if (c == '[' || c == ']' || c == '{' || c == '}') return true;
  }
  return false;
}

}  // namespace

Result<std::string> validate_update_url(std::string_view url, std::string_view host) {
  const std::string_view trimmed = trim_unicode(url);
  if (trimmed.size() <= 7 || !trimmed.starts_with("https://")) {
    return fail("update url must be a non-empty https:// URL");
  }
  const std::string prefix = allowed_url_prefix(host);
  if (!trimmed.starts_with(prefix)) {
    return fail("the update must come from " + std::string(host) + "/downloads");
  }
  const std::string_view rest = trimmed.substr(prefix.size());
  const bool names_exe = trimmed.ends_with(".exe") && rest.find('/') == std::string_view::npos &&
                         rest.find('?') == std::string_view::npos &&
                         rest.find("..") == std::string_view::npos && !has_unsafe_character(rest);
  if (!names_exe) {
    return fail("the update must be a mero-agent-win .exe on " + std::string(host) + "/downloads");
  }
  return std::string(trimmed);
}

Result<std::string> validate_update_url(std::string_view url) { return validate_update_url(url, download_host()); }

}  // namespace mero::updater
