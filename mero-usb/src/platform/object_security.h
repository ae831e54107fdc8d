// The owner and access list of a file or folder as the system reports them, for a check of
// whether a program path may be run (the rule itself is the caller's). Only systems with access
// lists of that kind (Windows) supply the reader.
#pragma once

#include <cstdint>
#include <filesystem>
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

std::optional<ObjectSecurity> read_object_security(const std::filesystem::path& path);

}  // namespace mero::usb
