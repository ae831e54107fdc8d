// The device id and model that every hello carries, and the PC's address on the local network.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "util/result.h"

namespace mero {

struct IdentityEnvironment {
  std::optional<std::string> computer_name;  // COMPUTERNAME
  std::optional<std::string> host_name;      // HOSTNAME
};

using RandomSource = std::function<Status(std::span<uint8_t>)>;

IdentityEnvironment read_identity_environment();
// "device-id" in the machine-wide Brenix folder.
std::filesystem::path device_id_path();

// The id in the file when it holds 32 bytes or more after trimming; else a new random UUID
// stored in the file; else (store failed) the computer name, the host name or "mero-win".
// A failing random source ends the process.
std::string load_or_create_device_id(const std::filesystem::path& file, const RandomSource& random,
                                     const IdentityEnvironment& env);
std::string load_or_create_device_id();

// COMPUTERNAME, else HOSTNAME, else "DESKTOP".
std::string machine_model(const IdentityEnvironment& env);
std::string machine_model();

// 36-character lower-case text of a version-4 UUID made from 16 random bytes.
std::string format_uuid_v4(std::array<uint8_t, 16> bytes);

// Dotted IPv4 address of the default-route interface, "127.0.0.1" when there is none.
std::string lan_address();
std::string format_ipv4(uint32_t host_order_address);

}  // namespace mero
