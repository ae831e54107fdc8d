// What the service puts in order for itself each time it starts: the service manager's recovery
// (so that it holds whoever installed the service and however) and the rights of the folders it
// shares with the agents, so that no standard user can make the service write, delete or run
// anything of theirs.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service/agent_launcher.h"
#include "util/result.h"

namespace mero::service {

// Restart the service after it ends, also after an exit that reports no failure (the exit after
// an installed update).
struct ServiceRecovery {
  std::chrono::seconds reset_period{86400};  // the failure count starts again after a day
  std::vector<std::chrono::milliseconds> restart_delays{std::chrono::seconds(5), std::chrono::seconds(5),
                                                        std::chrono::seconds(30)};
  bool after_clean_exits = true;
};

// Who an access rule is for.
enum class Trustee { System, Administrators, Users, CreatorOwner };
// What it allows: everything; reading (and running); reading, writing and deleting; listing the
// folder and adding files to it (no sub-folders, no deleting of others' files).
enum class Access { FullControl, Read, Modify, AddFiles };
// Where it applies: the folder and everything in it; the folder alone; only the files made in it
// later (as their creator's rights); the one file it is set on.
enum class Scope { FolderAndContents, FolderOnly, NewFiles, ThisFile };

struct AccessRule {
  Trustee trustee;
  Access access;
  Scope scope;
  bool operator==(const AccessRule&) const = default;
};

// A folder or file to be owned by the Administrators with exactly these rules (nothing inherited
// from above). A file is made empty when missing.
struct ProtectedPath {
  std::filesystem::path path;
  bool folder = true;
  std::vector<AccessRule> rules;
};

// C:\Brenix: Users read; the agent's own file there (device-id) is theirs to write; the service's
// log is only readable to them.
std::vector<ProtectedPath> brenix_rights(const std::filesystem::path& brenix, const std::filesystem::path& service_log);
// C:\ProgramData\Mero: Users may add a file (the update request) and change their own, but not
// delete or replace anybody else's.
std::vector<ProtectedPath> program_data_rights(const std::filesystem::path& folder);

// The platform's side: false from either call means the system has no such thing (nothing set,
// nothing logged).
class ServiceSetup {
 public:
  virtual ~ServiceSetup() = default;
  virtual Result<bool> set_recovery(const ServiceRecovery& recovery) = 0;
  // The error says why the path was left alone, e.g. that it is a link.
  virtual Result<bool> protect(const ProtectedPath& path) = 0;
};

std::unique_ptr<ServiceSetup> make_platform_service_setup();

struct PreparedFolders {
  bool brenix = true;        // safe to use
  bool program_data = true;  // safe to use
};

// Sets the recovery (one log line either way) and the folder rights (a line for each path left
// alone). A folder that is a link is not used by the service.
PreparedFolders prepare_service(ServiceSetup& setup, const std::filesystem::path& brenix,
                                const std::filesystem::path& program_data, const std::filesystem::path& service_log,
                                const ServiceLogFn& log);

}  // namespace mero::service
