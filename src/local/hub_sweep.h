// The network part of the hub search: which addresses to try and how, 32 at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace mero::local {

inline constexpr std::size_t SWEEP_BATCH = 32;

// For each private (10/8, 172.16/12, 192.168/16) adapter address in the given order, the 254
// addresses a.b.c.1 ... a.b.c.254 of its /24 block in ascending order, leaving out that adapter's
// own address and every address already listed. Other addresses add nothing.
std::vector<uint32_t> sweep_list(const std::vector<uint32_t>& adapter_addresses);

// Probes the list in consecutive batches of at most 32, one thread per address, all of a batch
// joined before the next starts; the first address whose probe succeeds (first to record it)
// wins and ends the sweep after its batch.
std::optional<uint32_t> sweep_in_batches(const std::vector<uint32_t>& addresses,
                                         const std::function<bool(uint32_t)>& probe);

}  // namespace mero::local
