// The service's side of a handed-over update: pick up the request file the agent wrote, check it,
// and swap the executable with the service's own rights.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "updater/install_binary.h"
#include "util/result.h"

namespace mero::installer {

// A request is a few hundred bytes; anything past this is refused unread.
inline constexpr std::size_t MAX_UPDATE_REQUEST_BYTES = 65536;

struct UpdateRequest {
  std::string url;     // checked against the download rules
  std::string sha256;  // 64 lower-case hex digits
};

// The request file's text checked: its size, strict JSON, the url against the download rules for
// download_host, a SHA-256 in hex. The error is the refusal text the service logs.
Result<UpdateRequest> parse_update_request(std::string_view text, const std::string& download_host);

enum class RequestOutcome {
  None,       // no request file
  Refused,    // unreadable, or its url or hash broke the rules
  Failed,     // the download, a check or the swap failed; the old build stays
  Installed,  // the new build is in place
};

struct InstallerEnvironment {
  std::filesystem::path request_file;
  std::string download_host;
  updater::SwapTools swap;
  std::function<void(std::string_view message)> log;
  // Stopped once the service stops: an install under way then ends its download at once, and ends
  // before the swap.
  std::stop_token stop;
  // What stood at the request path when it was last refused for not being a plain file; kept so
  // that the same squat is logged once.
  std::string reported_refusal;
};

// Reads the request, deletes it before looking at it (each request is acted on at most once) and
// installs it. Every outcome but None is logged (a path that is no plain file once while it stays).
RequestOutcome process_update_request(InstallerEnvironment& env);

}  // namespace mero::installer
