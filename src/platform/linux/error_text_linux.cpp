#include <cerrno>
#include <cstring>

#include "platform/error_text.h"

namespace mero::platform {

std::string system_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

bool is_permission_denied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

std::error_code last_file_error() { return {errno, std::generic_category()}; }

}  // namespace mero::platform
