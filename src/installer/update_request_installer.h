// The service's side of a handed-over update: pick up the request file the agent wrote, check it,
// and swap the executable with the service's own rights.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "updater/install_binary.h"

namespace mero::installer {

// A request is a few hundred bytes; anything past this is refused unread.
inline constexpr std::size_t MAX_UPDATE_REQUEST_BYTES = 65536;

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
};

// Reads the request, deletes it before looking at it (each request is acted on at most once) and
// installs it. Every outcome but None is logged.
RequestOutcome process_update_request(const InstallerEnvironment& env);

}  // namespace mero::installer
