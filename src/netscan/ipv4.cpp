#include "netscan/ipv4.h"

#include <bit>

#include "identity/identity.h"

namespace mero::netscan {

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      if (++digits > 3) return std::nullopt;
    }
    if (digits == 0 || value > 255 || (digits > 1 && text[0] == '0')) return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::string ipv4_text(uint32_t address) { return format_ipv4(address); }

bool is_multicast(uint32_t address) { return (address >> 24) >= 224 && (address >> 24) <= 239; }

bool is_private(uint32_t address) {
  return (address >> 24) == 10 || (address >> 20) == ((172u << 4) | 1u) || (address >> 16) == ((192u << 8) | 168u);
}

uint32_t prefix_mask(unsigned prefix) { return prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix); }

std::optional<unsigned> mask_prefix(uint32_t mask) {
  const auto ones = static_cast<unsigned>(std::countl_one(mask));
  if (prefix_mask(ones) != mask) return std::nullopt;
  return ones;
}

}  // namespace mero::netscan
