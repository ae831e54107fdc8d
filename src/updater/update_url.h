// The rules an update URL must pass before anything is downloaded from it.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace mero::updater {

// The URL with surrounding white space removed when it is an https URL below the allowed prefix
// on the download host that names a mero-agent-win ".exe" directly; else one of three messages.
Result<std::string> validate_update_url(std::string_view url, std::string_view host);
// The same against the build's download host.
Result<std::string> validate_update_url(std::string_view url);

}  // namespace mero::updater
