// Which stream thread currently serves each running flag. An owner that stops a stream and
// starts a new one before the old thread has looked at the flag again would otherwise have two
// threads sending to one watcher: the newer claim makes the older thread end at its next check.
#pragma once

#include <atomic>
#include <cstdint>

namespace mero::stream_claims {

// Makes a new claim on the flag, superseding any earlier one.
uint64_t claim(const std::atomic<bool>* running);
// Whether `claim_id` is still the newest claim on the flag.
bool current(const std::atomic<bool>* running, uint64_t claim_id);
// Forgets the claim if it is still the newest.
void release(const std::atomic<bool>* running, uint64_t claim_id);

}  // namespace mero::stream_claims
