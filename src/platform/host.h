// Facts of the host the agent runs on: environment, random bytes, fixed folders and the address
// of the interface that carries the default route.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "util/result.h"

namespace mero::platform {

// The variable's value when it is set and valid Unicode.
std::optional<std::string> env_var(const char* name);

// Fills the buffer from the system's random source.
Status fill_random(std::span<uint8_t> buffer);

// The machine-wide folder of the point-of-sale software ("C:\Brenix" on Windows). On Linux
// /var/lib/brenix, or the folder named by MERO_BRENIX_DIR.
std::filesystem::path brenix_dir();
// The agent's machine-wide data folder ("C:\ProgramData\Mero" on Windows). On Linux
// /var/lib/mero, or the folder named by MERO_PROGRAMDATA_DIR.
std::filesystem::path program_data_dir();

// The IPv4 address (host byte order) of the interface that carries the default route.
std::optional<uint32_t> default_route_ipv4();

// Full path of the running executable.
std::optional<std::filesystem::path> current_executable();

// The single-instance guard. Acquired: this process holds it until it ends. AlreadyRunning:
// another agent holds it. Unavailable: the guard could not be made (start-up goes on without it).
enum class InstanceGuard { Acquired, AlreadyRunning, Unavailable };
InstanceGuard acquire_single_instance_guard();

// Makes the process per-monitor DPI aware where the system has such a thing.
void make_dpi_aware();

}  // namespace mero::platform
