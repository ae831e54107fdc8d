// The request file the agent leaves for the service when it may not replace its own executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace mero::update_command {

// {"sha256":"<64 lower-case hex digits>","url":"<trimmed url>"}, compact, no line break.
std::string update_request_json(std::string_view sha256, std::string_view url);

// Checks url (against host) and hash, creates the request's folder and replaces the file's content
// in one step (a reader never sees half a request).
Status write_update_request(std::string_view url, std::string_view sha256, const std::filesystem::path& request_file,
                            std::string_view host);

}  // namespace mero::update_command
