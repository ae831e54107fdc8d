// IPv4 addresses as 32-bit numbers in host order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mero::netscan {

// Strict dotted decimal: four numbers 0-255 of one to three digits, no sign, no leading zero
// (so at most 15 characters).
std::optional<uint32_t> parse_ipv4(std::string_view text);
std::string ipv4_text(uint32_t address);

bool is_multicast(uint32_t address);  // 224.0.0.0 - 239.255.255.255
bool is_private(uint32_t address);    // 10/8, 172.16/12, 192.168/16
uint32_t prefix_mask(unsigned prefix);  // 0..32
// The prefix length of a contiguous mask (ones then zeros).
std::optional<unsigned> mask_prefix(uint32_t mask);

}  // namespace mero::netscan
