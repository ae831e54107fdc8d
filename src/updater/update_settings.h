// Fixed values of the update routines. The download host is a build-time setting; the routines
// take it as a parameter so that tests can check the rules against a host of their own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace mero::updater {

// The only host updates may come from (MERO_DOWNLOAD_HOST at build time).
std::string_view download_host();

// Smallest executable a download may be; one byte less is "too small".
inline constexpr std::size_t MIN_BINARY_SIZE = 262144;
// Largest download read back into memory; anything bigger is refused before it is read.
inline constexpr std::size_t MAX_BINARY_SIZE = 256u * 1024 * 1024;
// Time limit handed to the download tools, in seconds.
inline constexpr int DOWNLOAD_TIME_LIMIT_SECONDS = 120;

// "https://<host>/downloads/mero-agent-win": every update URL starts with this.
std::string allowed_url_prefix(std::string_view host);
// "https://<host>/downloads/mero-agent-win.exe": used when a command names no URL.
std::string default_update_url(std::string_view host);

// The request the agent leaves for the service when it may not swap itself:
// "<program data folder>/update-request.json".
std::filesystem::path update_request_path(const std::filesystem::path& program_data_folder);

}  // namespace mero::updater
