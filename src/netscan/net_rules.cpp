#include "netscan/net_rules.h"

#include <algorithm>
#include <initializer_list>

#include "netscan/ipv4.h"
#include "util/utf8.h"

namespace mero::netscan {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An unsigned 32-bit decimal number and nothing else.
std::optional<uint32_t> read_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

RouteFacts route_facts(const std::vector<platform::RouteRow>& rows, const std::string& lan_address) {
  RouteFacts facts;
  const auto pc = parse_ipv4(lan_address);
  std::optional<unsigned> best;
  for (const auto& row : rows) {
    const auto destination = parse_ipv4(row.destination);
    const auto mask = parse_ipv4(row.netmask);
    if (!destination || !mask || row.interface_address != lan_address) continue;
    if (*destination == 0 && *mask == 0) {
      if (!facts.gateway && parse_ipv4(row.gateway)) facts.gateway = row.gateway;
      continue;
    }
    if (is_multicast(*destination) || *mask == 0xFFFFFFFFu) continue;
    const auto prefix = mask_prefix(*mask);
    if (!prefix || !pc || (*pc & *mask) != *destination) continue;
    best = std::max(best.value_or(0), *prefix);
  }
  facts.own_prefix = best.value_or(DEFAULT_OWN_PREFIX);
  return facts;
}

std::optional<std::string> usable_mac(std::string_view physical_address) {
  std::string mac(physical_address);
  for (char& c : mac) {
    if (c == '-') c = ':';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (mac.size() != 17) return std::nullopt;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2 ? mac[i] != ':' : !is_hex(mac[i])) return std::nullopt;
  }
  if (mac == "ff:ff:ff:ff:ff:ff" || mac == "00:00:00:00:00:00" || mac.starts_with("01:00:5e")) return std::nullopt;
  return mac;
}

std::vector<ArpPair> usable_arp_pairs(const std::vector<platform::ArpRow>& rows) {
  std::vector<ArpPair> pairs;
  for (const auto& row : rows) {
    const auto address = parse_ipv4(row.address);
    if (!address || is_multicast(*address) || (*address & 0xFF) == 255) continue;
    if (auto mac = usable_mac(row.physical_address)) pairs.push_back({row.address, std::move(*mac)});
  }
  return pairs;
}

namespace {

// netsh's keys as Windows prints them in English, German, French, Spanish, Italian and
// Portuguese; the values are the same in every language.
bool key_is(std::string_view key, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (key == name) return true;
  }
  return false;
}

}  // namespace

WifiDetails wifi_details(const std::vector<platform::WlanField>& fields) {
  WifiDetails wifi;
  for (const auto& f : fields) {
    if (f.key == "SSID") {
      wifi.ssid = f.value;
    } else if (key_is(f.key, {"BSSID", "AP BSSID", "AP-BSSID", "BSSID AP", "BSSID del AP", "BSSID do AP"})) {
      wifi.bssid = f.value;
    } else if (key_is(f.key, {"Signal", "Se\xC3\xB1" "al", "Segnale", "Sinal"})) {
      std::string_view v = f.value;
      while (!v.empty() && v.back() == '%') v.remove_suffix(1);
      if (auto pct = read_u32(trim_unicode(v))) wifi.signal_pct = pct;
    } else if (key_is(f.key, {"Channel", "Kanal", "Canal", "Canale"})) {
      if (auto channel = read_u32(f.value)) wifi.channel = channel;
    }
  }
  return wifi;
}

bool is_wireless_adapter(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"wi-fi", "wifi", "wlan", "wireless"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string adapter_for_address(const std::vector<platform::AdapterAddress>& adapters, const std::string& address) {
  for (const auto& a : adapters) {
    if (a.address == address) return a.adapter;
  }
  return {};
}

}  // namespace mero::netscan
