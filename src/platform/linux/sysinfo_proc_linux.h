// Readers for the /proc texts behind the system snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mero::platform {

struct MemoryFigures {
  uint64_t total = 0;
  uint64_t available = 0;
};

// MemTotal and MemAvailable of /proc/meminfo, in bytes (MemFree when MemAvailable is missing).
MemoryFigures parse_meminfo(std::string_view text);

struct MountEntry {
  std::string device;       // "major:minor"
  std::string mount_point;  // with the \ooo escapes undone
  std::string fs_type;
};

std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mount points of the disk volumes: pseudo, memory and network file systems left out, each
// device once (its first mount).
std::vector<std::string> disk_mount_points(const std::vector<MountEntry>& mounts);

// A process name from its comm text and command line: comm is cut to 15 bytes by the kernel,
// so a longer program name is taken from the command line when it begins the same way.
std::string process_name(std::string_view comm, std::string_view cmdline);

}  // namespace mero::platform
