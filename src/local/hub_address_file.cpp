#include "local/hub_address_file.h"

#include <fstream>
#include <iterator>
#include <string>

#include "identity/identity.h"
#include "netscan/ipv4.h"
#include "platform/host.h"
#include "util/utf8.h"

namespace mero::local {

namespace {
// Far more than any address with white space around it; a bigger file is not an address file.
constexpr std::size_t MAX_FILE_BYTES = 4096;
}  // namespace

std::filesystem::path hub_address_file_path() { return platform::brenix_dir() / "mero-hub.txt"; }

std::optional<uint32_t> parse_hub_address(std::string_view contents) {
  if (!is_valid_utf8(contents)) return std::nullopt;
  return netscan::parse_ipv4(trim_unicode(contents));
}

std::optional<uint32_t> read_hub_address_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(MAX_FILE_BYTES + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > MAX_FILE_BYTES) return std::nullopt;
  return parse_hub_address(text);
}

void write_hub_address_file(const std::filesystem::path& file, uint32_t address) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out << format_ipv4(address);
}

}  // namespace mero::local
