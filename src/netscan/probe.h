// Short TCP connection attempts and the pools of threads that make them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace mero::netscan {

inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{350};
inline constexpr std::size_t PROBE_POOL_WIDTH = 24;

// Connects to the address and port within 350 ms and closes at once: the time the connect took
// in whole milliseconds, nothing on any failure.
std::optional<uint32_t> probe_tcp(uint32_t address, uint16_t port);

// Runs work(0) ... work(items - 1) on min(max(items, 1), 24) threads that take the next index
// from a shared counter, and returns when all are done. When no thread can be had the work
// runs on the calling thread.
void run_pool(std::size_t items, const std::function<void(std::size_t)>& work);

}  // namespace mero::netscan
