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

// The variable's value as a path, taken as the system holds it (UTF-16 on Windows, never through
// the ANSI code page; bytes elsewhere). nullopt when it is unset or empty.
std::optional<std::filesystem::path> env_path(const char* name);

// The path as UTF-8 text, for log lines and for the arguments of child processes (on Windows
// converted from UTF-16, a lone surrogate becoming U+FFFD; elsewhere the bytes as they are).
std::string path_text(const std::filesystem::path& path);

// Fills the buffer from the system's random source.
Status fill_random(std::span<uint8_t> buffer);

// The machine-wide folder of the point-of-sale software ("C:\Brenix" on Windows, /var/lib/brenix
// on Linux); a test build may be given another in the test setting MERO_BRENIX_DIR.
std::filesystem::path brenix_dir();
// The agent's machine-wide data folder ("C:\ProgramData\Mero" on Windows, /var/lib/mero on
// Linux); a test build may be given another in the test setting MERO_PROGRAMDATA_DIR.
std::filesystem::path program_data_dir();

// The IPv4 address (host byte order) of the interface that carries the default route.
std::optional<uint32_t> default_route_ipv4();

// Full path of the running executable.
std::optional<std::filesystem::path> current_executable();

// Which file a path names: the volume and the file's index on Windows, device and inode
// elsewhere. Two paths name the same file when their identities are equal; a file put in place
// of another under the same name has another identity. nullopt when the file cannot be reached.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Has the system delete the file when it next starts (Windows: MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT, which needs administrator rights). False when that cannot be
// arranged, and on systems that can delete a file while a program runs from it.
bool delete_at_next_restart(const std::filesystem::path& path);

// The single-instance guard. Acquired: this process holds it until it ends. AlreadyRunning:
// another agent holds it. Unavailable: the guard could not be made (start-up goes on without it).
// Untrusted: the guard's name is held by an account that cannot stand for an agent of this one's
// rights (another user's, made before any agent); start-up goes on without it.
enum class InstanceGuard { Acquired, AlreadyRunning, Unavailable, Untrusted };
InstanceGuard acquire_single_instance_guard();

// Makes the process per-monitor DPI aware where the system has such a thing.
void make_dpi_aware();

// Has the allocator take large blocks (pictures, encoder buffers) from the system one by one and
// give each back when it is freed, rather than keep them for reuse: pages of such a block that
// are never written then never count as resident, however many blocks came and went before.
void give_back_large_blocks();

// Hands the memory the allocator holds free (for instance what a finished thread's large buffers
// left behind) back to the system, so that it stops counting as the process's resident memory.
void release_free_memory();

}  // namespace mero::platform
