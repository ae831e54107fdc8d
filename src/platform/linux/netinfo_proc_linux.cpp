#include "platform/linux/netinfo_proc_linux.h"

#include <arpa/inet.h>

#include <algorithm>
#include <sstream>

#include "util/utf8.h"

namespace mero::platform {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool hex_number(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(digit);
  }
  value = v;
  return true;
}

// Addresses are printed as the 32-bit word that holds them in network byte order.
bool address_word(const std::string& text, uint32_t& address) {
  uint32_t word = 0;
  if (!hex_number(text, word)) return false;
  address = ntohl(word);
  return true;
}

bool decimal(std::string_view text, long& value) {
  if (text.empty() || text.size() > 9) return false;
  long v = 0;
  std::size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative) ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  value = negative ? -v : v;
  return true;
}

}  // namespace

std::vector<KernelRoute> parse_kernel_routes(std::string_view text) {
  std::vector<KernelRoute> routes;
  const auto lines = lines_of(text);
  for (std::size_t n = 1; n < lines.size(); ++n) {  // line 0 is the header
    std::istringstream fields(lines[n]);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    KernelRoute r;
    r.iface = iface;
    uint32_t flag_bits = 0;
    long metric_value = 0;
    if (!address_word(destination, r.destination) || !address_word(gateway, r.gateway) ||
        !address_word(mask, r.mask) || !hex_number(flags, flag_bits) || !decimal(metric, metric_value)) {
      continue;
    }
    r.flags = flag_bits;
    r.metric = metric_value;
    routes.push_back(r);
  }
  return routes;
}

std::vector<KernelNeighbour> parse_kernel_arp(std::string_view text) {
  std::vector<KernelNeighbour> rows;
  const auto lines = lines_of(text);
  for (std::size_t n = 1; n < lines.size(); ++n) {
    std::istringstream fields(lines[n]);
    std::string address, hw_type, flags, hw_address, mask, device;
    if (!(fields >> address >> hw_type >> flags >> hw_address >> mask >> device)) continue;
    rows.push_back({address, hw_address, device});
  }
  return rows;
}

unsigned wifi_channel(unsigned mhz) {
  if (mhz == 2484) return 14;
  if (mhz >= 2412 && mhz <= 2472) return (mhz - 2407) / 5;
  if (mhz >= 5955 && mhz <= 7115) return (mhz - 5950) / 5;
  if (mhz >= 5000 && mhz <= 5900) return (mhz - 5000) / 5;
  return 0;
}

std::vector<WlanField> parse_iw_link(std::string_view text) {
  std::vector<WlanField> fields;
  for (const std::string& raw : lines_of(text)) {
    const std::string_view line = trim_ascii(raw);
    if (line.starts_with("Connected to ")) {
      std::string_view rest = line.substr(13);
      fields.push_back({"BSSID", std::string(rest.substr(0, rest.find(' ')))});
    } else if (line.starts_with("SSID:")) {
      fields.push_back({"SSID", std::string(trim_ascii(line.substr(5)))});
    } else if (line.starts_with("freq:")) {
      long mhz = 0;
      const std::string_view value = trim_ascii(line.substr(5));
      if (decimal(value.substr(0, value.find('.')), mhz) && mhz > 0) {
        if (const unsigned channel = wifi_channel(static_cast<unsigned>(mhz))) {
          fields.push_back({"Channel", std::to_string(channel)});
        }
      }
    } else if (line.starts_with("signal:")) {
      long dbm = 0;
      const std::string_view value = trim_ascii(line.substr(7));
      if (decimal(value.substr(0, value.find(' ')), dbm)) {
        // The usual quality scale: -100 dBm or less is 0 %, -50 dBm or more is 100 %.
        fields.push_back({"Signal", std::to_string(std::clamp(2 * (dbm + 100), 0L, 100L)) + "%"});
      }
    }
  }
  return fields;
}

bool kernel_interface_is_wireless(const std::filesystem::path& sys_class_net, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
  const auto entry = sys_class_net / std::string(name);
  std::error_code ignored;
  const bool kernel_entry =
      std::filesystem::exists(entry / "wireless", ignored) || std::filesystem::exists(entry / "phy80211", ignored);
  return kernel_entry || name.starts_with("wl");
}

}  // namespace mero::platform
