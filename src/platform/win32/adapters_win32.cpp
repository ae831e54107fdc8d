/*
 * Reads the IPv4 adapters of this PC with GetAdaptersAddresses into AdapterFacts values. It also
 * formats host-order addresses as dotted text.
 */
#include "platform/win32/adapters_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>

#include "platform/win32/win32_support.h"

namespace mero::platform::win32 {

std::vector<AdapterFacts> read_adapters() {
  std::vector<AdapterFacts> adapters;
  // The buffer starts at 16 KiB. On ERROR_BUFFER_OVERFLOW the call writes the size it needs into
  // size, and the loop retries at that size, at most four tries in all.
  ULONG size = 16 * 1024;
  std::unique_ptr<uint8_t[]> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer = std::make_unique<uint8_t[]>(size);
    rc = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
  }
  // Any other failure, or an overflow on all four tries, gives an empty list.
  if (rc != NO_ERROR) return adapters;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); a != nullptr; a = a->Next) {
    AdapterFacts facts;
    facts.name = a->FriendlyName != nullptr ? to_utf8(a->FriendlyName) : std::string(a->AdapterName);
    facts.if_index = a->IfIndex;
    facts.wireless = a->IfType == IF_TYPE_IEEE80211;
    facts.up = a->OperStatus == IfOperStatusUp;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      // The address is stored in host order, and its prefix length is pushed in the same step, so
      // the two vectors stay index-aligned.
      facts.ipv4.push_back(ntohl(in->sin_addr.s_addr));
      facts.prefix_lengths.push_back(u->OnLinkPrefixLength);
    }
    adapters.push_back(std::move(facts));
  }
  return adapters;
}

std::string dotted_ipv4(uint32_t host_order) {
  return std::to_string(host_order >> 24) + "." + std::to_string((host_order >> 16) & 0xff) + "." +
         std::to_string((host_order >> 8) & 0xff) + "." + std::to_string(host_order & 0xff);
}

}  // namespace mero::platform::win32
