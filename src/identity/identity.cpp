#include "identity/identity.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "platform/host.h"
#include "util/utf8.h"

namespace mero {

IdentityEnvironment read_identity_environment() {
  return {platform::env_var("COMPUTERNAME"), platform::env_var("HOSTNAME")};
}

std::filesystem::path device_id_path() { return platform::brenix_dir() / "device-id"; }

std::string format_uuid_v4(std::array<uint8_t, 16> b) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string load_or_create_device_id(const std::filesystem::path& file, const RandomSource& random,
                                     const IdentityEnvironment& env) {
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad() && is_valid_utf8(text)) {
        const std::string_view trimmed = trim_unicode(text);
        if (trimmed.size() > 31) return std::string(trimmed);
      }
    }
  }

  std::array<uint8_t, 16> bytes{};
  if (auto r = random(bytes); !r) {
    std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", r.error().c_str());
    std::exit(1);
  }
  const std::string id = format_uuid_v4(bytes);

  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  bool stored = false;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) {
      out << id;
      out.flush();
      stored = static_cast<bool>(out);
    }
  }
  if (stored) return id;
  if (env.computer_name) return *env.computer_name;
  if (env.host_name) return *env.host_name;
  return "mero-win";
}

std::string load_or_create_device_id() {
  return load_or_create_device_id(device_id_path(), platform::fill_random, read_identity_environment());
}

std::string machine_model(const IdentityEnvironment& env) {
  if (env.computer_name) return *env.computer_name;
  if (env.host_name) return *env.host_name;
  return "DESKTOP";
}

std::string machine_model() { return machine_model(read_identity_environment()); }

std::string format_ipv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::string lan_address() {
  if (const auto a = platform::default_route_ipv4()) return format_ipv4(*a);
  return "127.0.0.1";
}

}  // namespace mero
