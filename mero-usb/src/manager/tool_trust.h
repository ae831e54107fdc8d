// Whether a program file may be run with the agent's rights: the file and every folder above it
// must belong to the system (SYSTEM, Administrators or TrustedInstaller), and nobody else may
// change what the path leads to. A USB/IP attach tool in a folder any user can write (a
// C:\usbip made by hand inherits "Authenticated Users: Modify" from C:\) would otherwise let
// that user's program run in the signed-in session of every other user of the till.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mero_usb/platform/object_security.h"

namespace mero::usb {

// Facts of the program file first, then of its folder, then of each folder above up to the root.
bool program_path_trusted(const std::vector<std::optional<ObjectSecurity>>& chain);

// SYSTEM, Administrators, TrustedInstaller.
bool is_trusted_principal(const std::string& sid);

}  // namespace mero::usb
