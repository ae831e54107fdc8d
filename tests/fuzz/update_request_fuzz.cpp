// Feeds the service's reader of the update request file arbitrary file contents. An accepted
// request must name an https url on the download host and a 64-digit lower-case hash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "installer/update_request_installer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string host = "downloads.mero.invalid";
  auto request = mero::installer::parse_update_request(std::string_view(reinterpret_cast<const char*>(data), size), host);
  if (!request) return 0;
  bool sound = request->url.rfind("https://" + host + "/", 0) == 0 && request->sha256.size() == 64;
  for (const char c : request->sha256) sound = sound && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!sound) __builtin_trap();
  return 0;
}
