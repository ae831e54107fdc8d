/*
 * Builds the fixed update locations from the build-time download host and the program data folder;
 * the build stops with an error when MERO_DOWNLOAD_HOST is not defined.
 */
#include "updater/update_settings.h"

#ifndef MERO_DOWNLOAD_HOST
#error "MERO_DOWNLOAD_HOST must be set by the build"
#endif

namespace mero::updater {

std::string_view download_host() { return MERO_DOWNLOAD_HOST; }

std::string allowed_url_prefix(std::string_view host) {
  return "https://" + std::string(host) + "/downloads/mero-agent-win";
}

std::string default_update_url(std::string_view host) { return allowed_url_prefix(host) + ".exe"; }

std::filesystem::path update_request_path(const std::filesystem::path& program_data_folder) {
  return program_data_folder / "update-request.json";
}

}  // namespace mero::updater
