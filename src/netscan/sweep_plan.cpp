#include "netscan/sweep_plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "netscan/ipv4.h"
#include "util/utf8.h"

namespace mero::netscan {
namespace {

constexpr uint16_t DEFAULT_PORTS[] = {22, 53, 80, 443, 445, 515, 554, 631, 3389, 5555, 8080, 8787, 8790, 9100};
constexpr unsigned FALLBACK_PREFIX = 24;

// The digits after "/" (a leading "+" allowed) as an 8-bit number; 24 for anything else.
unsigned read_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return FALLBACK_PREFIX;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return FALLBACK_PREFIX;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return FALLBACK_PREFIX;
  }
  return value;
}

SweepRange make_range(uint32_t address, unsigned prefix) {
  SweepRange r;
  r.prefix = std::clamp(prefix, MIN_SWEEP_PREFIX, MAX_SWEEP_PREFIX);
  r.network = address & prefix_mask(r.prefix);
  r.text = fmt::format("{}/{}", ipv4_text(r.network), r.prefix);
  return r;
}

}  // namespace

std::vector<uint16_t> sweep_ports(const std::optional<std::vector<uint16_t>>& requested) {
  if (!requested || requested->empty()) return {std::begin(DEFAULT_PORTS), std::end(DEFAULT_PORTS)};
  std::vector<uint16_t> ports;
  for (uint16_t p : *requested) {
    if (p == 0) continue;
    ports.push_back(p);
    if (ports.size() == MAX_SWEEP_PORTS) break;
  }
  return ports;
}

Result<SweepRange> resolve_range(const std::optional<std::string>& range, uint32_t pc_address, unsigned own_prefix) {
  const std::string_view trimmed = range ? trim_unicode(*range) : std::string_view{};
  if (trimmed.empty()) return make_range(pc_address, own_prefix);

  const std::size_t slash = trimmed.find('/');
  const auto address = parse_ipv4(trim_unicode(trimmed.substr(0, slash)));
  if (!address) return fail(fmt::format("not a network: {}", *range));
  const unsigned prefix = slash == std::string_view::npos ? FALLBACK_PREFIX : read_prefix(trimmed.substr(slash + 1));
  if (!is_private(*address)) return fail(fmt::format("only a private range can be swept: {}", *range));
  return make_range(*address, prefix);
}

std::vector<uint32_t> sweep_targets(const SweepRange& range, uint32_t pc_address) {
  std::vector<uint32_t> targets;
  const uint32_t size = uint32_t{1} << (32 - range.prefix);
  for (uint32_t a = range.network + 1; a <= range.network + size - 2; ++a) {
    if (a != pc_address) targets.push_back(a);
  }
  return targets;
}

}  // namespace mero::netscan
