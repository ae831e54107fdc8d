// Fetching an update into a file: curl first, PowerShell when curl is missing or fails.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/program_runner.h"
#include "util/result.h"

namespace mero::updater {

// The PowerShell command text for the fallback download; every character PowerShell takes for a
// single quote (the apostrophe and U+2018 to U+201B) in url and dest is doubled, so each stays one
// single-quoted PowerShell string.
std::string powershell_download_command(std::string_view url, std::string_view dest);

// Fetches url into dest. The url must already have passed validate_update_url.
Status download_file(const std::string& url, const std::filesystem::path& dest, const ProgramRunner& run = run_program);

}  // namespace mero::updater
