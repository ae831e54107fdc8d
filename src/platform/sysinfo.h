// Health figures of this PC for the diagnostics report, read afresh on every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mero::platform {

struct ProcessMemory {
  std::string name;
  uint64_t resident_bytes = 0;
};

struct SystemSnapshot {
  uint64_t total_memory = 0;      // physical memory, bytes
  uint64_t available_memory = 0;  // bytes
  std::vector<ProcessMemory> processes;
  std::vector<uint64_t> volume_free_bytes;  // one entry per disk volume of non-zero size
};

SystemSnapshot take_system_snapshot();

// Time since the system started, in milliseconds.
uint64_t milliseconds_since_boot();

// The signed-in user's profile folder: USERPROFILE, on Linux HOME when that is unset.
std::optional<std::filesystem::path> user_profile_dir();

}  // namespace mero::platform
