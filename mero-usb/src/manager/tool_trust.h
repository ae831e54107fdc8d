// Whether a program file may be run with the agent's rights: the file and every folder above it
// must belong to the system (SYSTEM, Administrators or TrustedInstaller), and nobody else may
// change what the path leads to. A USB/IP attach tool in a folder any user can write (a
// C:\usbip made by hand inherits "Authenticated Users: Modify" from C:\) would otherwise let
// that user's program run in the signed-in session of every other user of the till.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mero::usb {

// One allowing entry of an object's access list, as the system stores it.
struct AccessEntry {
  std::string sid;       // "S-1-5-32-545"
  uint32_t mask = 0;     // access rights (generic rights not yet mapped)
  bool inherit_only = false;  // applies only to objects created below, not to this one
};

// The owner and access list of one file or folder; nothing when they could not be read.
struct ObjectSecurity {
  std::string owner_sid;
  bool has_access_list = true;  // false: no access list at all, which grants everyone everything
  std::vector<AccessEntry> allowed;  // the allowing entries (denying ones only take rights away)
};

// Facts of the program file first, then of its folder, then of each folder above up to the root.
bool program_path_trusted(const std::vector<std::optional<ObjectSecurity>>& chain);

// SYSTEM, Administrators, TrustedInstaller.
bool is_trusted_principal(const std::string& sid);

}  // namespace mero::usb
