/*
 * Builds the ordered, duplicate-free list of neighbour addresses to sweep, then probes it in
 * batches of threads. Each batch is joined whole before the next starts, and the sweep stops after
 * the first batch in which any probe succeeds.
 */
#include "local/hub_sweep.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "netscan/ipv4.h"

namespace mero::local {

std::vector<uint32_t> sweep_list(const std::vector<uint32_t>& adapter_addresses) {
  std::vector<uint32_t> list;
  std::unordered_set<uint32_t> listed;
  for (const uint32_t own : adapter_addresses) {
    if (!netscan::is_private(own)) continue;
    const uint32_t block = own & 0xFFFFFF00u;
    for (uint32_t host = 1; host <= 254; ++host) {
      const uint32_t candidate = block | host;
      // Two adapters in the same block add its addresses only once; the set keeps the first
      // adapter's order.
      if (candidate == own || listed.count(candidate) != 0) continue;
      listed.insert(candidate);
      list.push_back(candidate);
    }
  }
  return list;
}

std::optional<uint32_t> sweep_in_batches(const std::vector<uint32_t>& addresses,
                                         const std::function<bool(uint32_t)>& probe) {
  std::mutex lock;
  std::optional<uint32_t> found;
  for (std::size_t start = 0; start < addresses.size(); start += SWEEP_BATCH) {
    const std::size_t end = std::min(addresses.size(), start + SWEEP_BATCH);
    std::vector<std::jthread> batch;
    batch.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      // The address is captured by value, while lock and found are shared by reference. They
      // outlive every thread because the batch is joined before the loop goes on or returns.
      batch.emplace_back([&, address = addresses[i]] {
        if (!probe(address)) return;
        std::lock_guard guard(lock);
        if (!found) found = address;
      });
    }
    batch.clear();  // joins every probe of the batch
    std::lock_guard guard(lock);
    // Within one batch the winner is whichever successful probe takes the lock first, not
    // necessarily the lowest address.
    if (found) return found;
  }
  return std::nullopt;
}

}  // namespace mero::local
