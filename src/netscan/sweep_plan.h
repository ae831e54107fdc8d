// What a sweep covers: the port list, the network and its target addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace mero::netscan {

inline constexpr std::size_t MAX_SWEEP_PORTS = 32;
inline constexpr unsigned MIN_SWEEP_PREFIX = 24;
inline constexpr unsigned MAX_SWEEP_PREFIX = 30;

// The default 14 ports when none are given (absent or empty); else the non-zero ports in the
// given order, duplicates kept, at most 32.
std::vector<uint16_t> sweep_ports(const std::optional<std::vector<uint16_t>>& requested);

struct SweepRange {
  uint32_t network = 0;
  unsigned prefix = MIN_SWEEP_PREFIX;  // 24..30
  std::string text;                    // "192.168.1.0/24"
};

// The network to sweep: the PC's own subnet when `range` is absent or blank, else the private
// network the range names; the prefix clamped to 24..30 either way.
Result<SweepRange> resolve_range(const std::optional<std::string>& range, uint32_t pc_address, unsigned own_prefix);

// Every host address of the range in ascending order except the PC's own.
std::vector<uint32_t> sweep_targets(const SweepRange& range, uint32_t pc_address);

}  // namespace mero::netscan
