// The Windows side of the service's start-up: its recovery in the Service Control Manager, the
// rights of the agent's own files and folder, and the folders it uses checked (never through a
// link; a data folder another account made is moved aside).
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/service_config.h"
#include "util/result.h"

namespace mero::service::win32 {

// The two records ChangeServiceConfig2W takes: the restart actions, and the flag that runs them
// also after a stop with an exit code (not only after a crash).
struct FailureActions {
  std::vector<SC_ACTION> actions;
  SERVICE_FAILURE_ACTIONSW info{};
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
};
std::unique_ptr<FailureActions> failure_actions(const ServiceRecovery& recovery);

// Sets them on the named service.
Status set_failure_actions(const wchar_t* service_name, const ServiceRecovery& recovery);

// The access mask and inheritance flags of one rule on a folder or a file.
struct AceParts {
  ACCESS_MASK mask = 0;
  BYTE flags = 0;
};
AceParts ace_parts(const AccessRule& rule, bool folder);

// Owner Administrators and exactly the rules as a protected DACL, set through a handle opened
// without following links: a path that is a junction, a symbolic link or (for a file) a file with
// a second name is left alone with an error.
Status protect_path(const ProtectedPath& path);

// Makes the folder when it is missing; fails when it is a junction, a symbolic link or a file.
// Its rights are not touched.
Status use_folder(const std::filesystem::path& folder);

// Renames what is at the path (not followed through a link) to `aside` when its owner is neither
// SYSTEM, the Administrators nor the account this process runs as; owner check and rename go
// through one handle, so what was checked is what moves.
Result<ForeignCheck> set_aside_if_foreign(const std::filesystem::path& path, const std::filesystem::path& aside);

}  // namespace mero::service::win32
