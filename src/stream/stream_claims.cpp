#include "stream/stream_claims.h"

#include <mutex>
#include <unordered_map>

namespace mero::stream_claims {
namespace {

// Entries live only while a thread holds the claim (and with it a reference to the flag, so an
// address cannot be reused for another flag meanwhile).
struct Claims {
  std::mutex lock;
  std::unordered_map<const std::atomic<bool>*, uint64_t> newest;
  uint64_t next = 0;
};

Claims& claims() {
  static Claims c;
  return c;
}

}  // namespace

uint64_t claim(const std::atomic<bool>* running) {
  Claims& c = claims();
  std::lock_guard guard(c.lock);
  const uint64_t id = ++c.next;
  c.newest[running] = id;
  return id;
}

bool current(const std::atomic<bool>* running, uint64_t claim_id) {
  Claims& c = claims();
  std::lock_guard guard(c.lock);
  const auto it = c.newest.find(running);
  return it != c.newest.end() && it->second == claim_id;
}

void release(const std::atomic<bool>* running, uint64_t claim_id) {
  Claims& c = claims();
  std::lock_guard guard(c.lock);
  const auto it = c.newest.find(running);
  if (it != c.newest.end() && it->second == claim_id) c.newest.erase(it);
}

}  // namespace mero::stream_claims
