// Finding the shop hub: the address file, then this PC itself, then a sweep of the adapters'
// private /24 blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace mero::local {

// What the search reaches the outside world through; tests replace every member.
struct HubSearchEnvironment {
  std::filesystem::path address_file;
  // probe(address, connect time-out)
  std::function<bool(uint32_t, std::chrono::milliseconds)> probe;
  // This PC's adapters' IPv4 unicast addresses (host order), in the order the system lists them.
  std::function<std::vector<uint32_t>()> adapter_addresses;
};

// The real file, probe and adapter list.
HubSearchEnvironment real_hub_search_environment();

// The address file's address (if valid) and 127.0.0.1 one after the other with the 800 ms connect
// time-out; else the sweep with the 300 ms one, whose find is written to the address file.
std::optional<uint32_t> find_hub(const HubSearchEnvironment& env);
std::optional<uint32_t> find_hub();

}  // namespace mero::local
