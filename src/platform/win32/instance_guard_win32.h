// The single-instance guard on Windows: a named mutex that any agent can see and read the owner
// of, but only an account of at least the same rights can stand behind.
#pragma once

#include <string>

#include "platform/host.h"

namespace mero::platform::win32 {

// Creates and holds the named mutex (for the life of the process). An existing one counts as
// another agent's (AlreadyRunning) only when its owner is the local system account, the
// Administrators group, the owner this process would give it itself, or, for a process that is
// neither elevated nor the system account, its own user. Any other owner, or a name taken by an
// object this process may not open, gives Untrusted.
InstanceGuard acquire_instance_guard(const std::wstring& name);

}  // namespace mero::platform::win32
