// What the service puts in order for itself each time it starts: the service manager's recovery
// (so that it holds whoever installed the service and however), the rights of its own files in
// the point-of-sale software's folder and of its own data folder, so that no standard user can
// make the service write, delete or run anything of theirs. The point-of-sale folder itself and
// everything in it that is not the agent's keep the rights the point-of-sale software gave them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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
// from above). A folder or file is made (a file empty) when missing.
struct ProtectedPath {
  std::filesystem::path path;
  bool folder = true;
  std::vector<AccessRule> rules;
};

// The agent's own files in C:\Brenix, each file alone (the folder is the point-of-sale
// software's and has no rule here): device-id, which agents write in the signed-in user's name, is
// the Users' to change; the service's log is SYSTEM's and the Administrators' only, so that no
// user can open it, or hold it open, at all.
std::vector<ProtectedPath> brenix_rights(const std::filesystem::path& brenix, const std::filesystem::path& service_log);
// C:\ProgramData\Mero: Users may add a file (the update request) and change their own, but not
// delete or replace anybody else's.
std::vector<ProtectedPath> program_data_rights(const std::filesystem::path& folder);

// What set_aside_if_foreign found at a path.
struct ForeignCheck {
  bool moved = false;  // it belonged to another account and now has the other name
  std::string owner;   // the account it belonged to, as the system names it (when moved)
};

// The platform's side: false from set_recovery or protect means the system has no such thing
// (nothing set, nothing logged).
class ServiceSetup {
 public:
  virtual ~ServiceSetup() = default;
  virtual Result<bool> set_recovery(const ServiceRecovery& recovery) = 0;
  // The error says why the path was left alone, e.g. that it is a link.
  virtual Result<bool> protect(const ProtectedPath& path) = 0;
  // Makes the folder when it is missing, and fails (saying why) when it is a link or not a
  // folder; its rights are left as they are.
  virtual Status use_folder(const std::filesystem::path& folder) = 0;
  // When something is at the path (a folder, a file or a link, not followed) that belongs to
  // neither the system account, the Administrators nor the account the service runs as, renames
  // it to `aside` (never replacing anything there). Nothing at the path: not moved.
  virtual Result<ForeignCheck> set_aside_if_foreign(const std::filesystem::path& path,
                                                    const std::filesystem::path& aside) = 0;
};

std::unique_ptr<ServiceSetup> make_platform_service_setup();

struct PreparedFolders {
  bool brenix = true;        // safe to use, and the service's log there has its own rights
  bool program_data = true;  // safe to use
};

// Eight random hexadecimal digits from the system's random source ("0" when it fails: the rename
// then fails if that name is taken, and the folder is not used).
std::string random_aside_token();

// Sets the recovery (one log line either way) and the rights of the agent's own files and folder
// (a line for each path left alone). A data folder that another account made before the service
// set it up (a standard user can make one in C:\ProgramData before the package is installed) is
// renamed aside to "<folder>.foreign-<random>" with a line, and made afresh. A folder that is a
// link is not used by the service. `aside_token` gives the random part of the aside name.
PreparedFolders prepare_service(ServiceSetup& setup, const std::filesystem::path& brenix,
                                const std::filesystem::path& program_data, const std::filesystem::path& service_log,
                                const ServiceLogFn& log,
                                const std::function<std::string()>& aside_token = random_aside_token);

}  // namespace mero::service
