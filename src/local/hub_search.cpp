/*
 * Searches for the shop hub through a HubSearchEnvironment, whose members tests replace. The saved
 * address and loopback are probed in turn with the longer connect time-out. Only if both fail are
 * the adapters' private blocks swept in batches with the shorter one, and a sweep find is written
 * back to the address file.
 */
#include "local/hub_search.h"

#include "local/hub_address_file.h"
#include "local/hub_probe.h"
#include "local/hub_sweep.h"
#include "netscan/ipv4.h"
#include "platform/netinfo.h"

namespace mero::local {

namespace {
constexpr uint32_t LOOPBACK = 0x7F000001;
}  // namespace

HubSearchEnvironment real_hub_search_environment() {
  HubSearchEnvironment env;
  env.address_file = hub_address_file_path();
  env.probe = [](uint32_t address, std::chrono::milliseconds timeout) { return probe_hub(address, timeout); };
  env.adapter_addresses = [] {
    std::vector<uint32_t> list;
    for (const auto& a : platform::adapter_addresses()) {
      // Adapter addresses that do not parse as IPv4 are dropped.
      if (const auto parsed = netscan::parse_ipv4(a.address)) list.push_back(*parsed);
    }
    return list;
  };
  return env;
}

std::optional<uint32_t> find_hub(const HubSearchEnvironment& env) {
  std::vector<uint32_t> first;
  if (const auto from_file = read_hub_address_file(env.address_file)) first.push_back(*from_file);
  first.push_back(LOOPBACK);
  for (const uint32_t address : first) {
    if (env.probe(address, PROBE_CONNECT_TIMEOUT)) return address;
  }

  const auto found = sweep_in_batches(sweep_list(env.adapter_addresses()),
                                      [&](uint32_t address) { return env.probe(address, SWEEP_CONNECT_TIMEOUT); });
  // Only a sweep find is saved; a hit from the file or loopback needs no write.
  if (found) write_hub_address_file(env.address_file, *found);
  return found;
}

std::optional<uint32_t> find_hub() { return find_hub(real_hub_search_environment()); }

}  // namespace mero::local
