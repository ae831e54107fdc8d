// What the session loop needs from the rest of the agent, as a few roles. The loop and the
// dispatcher are plain protocol code over them; the agent wires the real modules in, tests wire
// fakes, and each command reaches only the role it needs.
#pragma once

#include "main/input_role.h"
#include "main/maintenance_role.h"
#include "main/screen_role.h"
#include "main/usb_role.h"

namespace mero {

// References to the roles; whoever makes it keeps the roles alive for as long as it is used.
struct AgentRoles {
  ScreenRole& screen;
  InputRole& input;
  MaintenanceRole& maintenance;
  UsbRole& usb;
};

}  // namespace mero
