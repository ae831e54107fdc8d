// The owner and access list of a file or folder as the system reports them, for the program
// path check of manager/tool_trust.h. Only systems with access lists of that kind (Windows)
// supply it.
#pragma once

#include <filesystem>
#include <optional>

#include "manager/tool_trust.h"

namespace mero::usb {

std::optional<ObjectSecurity> read_object_security(const std::filesystem::path& path);

}  // namespace mero::usb
