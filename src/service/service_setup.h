// What the service puts in order for itself each time it starts: the service manager's recovery
// (so that it holds whoever installed the service and however), the rights of its own files in
// the point-of-sale software's folder and of its own data folder, so that no standard user can
// make the service write, delete or run anything of theirs. The point-of-sale folder itself and
// everything in it that is not the agent's keep the rights the point-of-sale software gave them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/service_config.h"
#include "service/agent_launcher.h"

namespace mero::service {

// The agent's own files in C:\Brenix, each file alone (the folder is the point-of-sale
// software's and has no rule here): device-id, which agents write in the signed-in user's name, is
// the Users' to change; the service's log is SYSTEM's and the Administrators' only, so that no
// user can open it, or hold it open, at all.
std::vector<ProtectedPath> brenix_rights(const std::filesystem::path& brenix, const std::filesystem::path& service_log);
// C:\ProgramData\Mero: Users may add a file (the update request) and change their own, but not
// delete or replace anybody else's.
std::vector<ProtectedPath> program_data_rights(const std::filesystem::path& folder);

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
