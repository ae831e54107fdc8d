// The system's side of the service's own setup: the service manager's recovery, the rights of a
// folder or file, and folders that another account made. Applied by prepare_service
// (service/service_setup.h) each time the service starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace mero::service
