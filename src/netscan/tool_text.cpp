#include "netscan/tool_text.h"

#include "netscan/ipv4.h"
#include "util/utf8.h"

namespace mero::netscan {
namespace {

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Splits at runs of white space; stops once `max_fields` fields are held.
std::vector<std::string_view> fields_of(std::string_view line, std::size_t max_fields) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size() && fields.size() < max_fields) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::vector<platform::RouteRow> parse_route_listing(std::string_view text) {
  std::vector<platform::RouteRow> rows;
  for (std::string_view line : text_lines(text)) {
    const auto f = fields_of(line, 5);
    if (f.size() < 5) continue;
    rows.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2]), std::string(f[3])});
  }
  return rows;
}

std::vector<platform::ArpRow> parse_arp_listing(std::string_view text) {
  std::vector<platform::ArpRow> rows;
  for (std::string_view line : text_lines(text)) {
    const auto f = fields_of(line, 2);
    if (f.size() < 2 || !parse_ipv4(f[0])) continue;
    rows.push_back({std::string(f[0]), std::string(f[1])});
  }
  return rows;
}

std::vector<platform::WlanField> parse_wlan_listing(std::string_view text) {
  std::vector<platform::WlanField> fields;
  for (std::string_view line : text_lines(text)) {
    const std::string_view trimmed = trim_unicode(line);
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) {
      fields.push_back({std::string(trimmed), {}});
    } else {
      fields.push_back({std::string(trim_unicode(trimmed.substr(0, colon))),
                        std::string(trim_unicode(trimmed.substr(colon + 1)))});
    }
  }
  return fields;
}

std::vector<platform::WlanField> wlan_fields_of_adapter(const std::vector<platform::WlanField>& fields,
                                                        std::string_view adapter_name) {
  const auto is_name = [](const std::string& key) {
    return key == "Name" || key == "Nom" || key == "Nombre" || key == "Nome";
  };
  std::vector<platform::WlanField> block;
  bool inside = false;
  for (const auto& f : fields) {
    if (is_name(f.key)) {
      if (inside) break;
      inside = f.value == adapter_name;
    }
    if (inside) block.push_back(f);
  }
  return block.empty() ? fields : block;
}

}  // namespace mero::netscan
