// What the dispatcher does with each command, given only what the command needs: the session's
// own state and at most one role.
#pragma once

#include "main/agent_roles.h"
#include "main/session.h"
#include "protocol/command.h"

namespace mero {

// The session's own flags and writer. A ping returns false when the pong cannot be sent.
bool carry_out(const Command::Ping& command, Session& session);
void carry_out(const Command::Stop& command, Session& session);
void carry_out(const Command::Keyframe& command, Session& session);
void carry_out(const Command::UsbList& command, Session& session);

// Screen.
void carry_out(const Command::Start& command, Session& session, ScreenRole& screen);
void carry_out(const Command::Shot& command, Session& session, ScreenRole& screen);

// Input.
void carry_out(const Command::Tap& command, InputRole& input);
void carry_out(const Command::Swipe& command, InputRole& input);
void carry_out(const Command::Type& command, InputRole& input);
void carry_out(const Command::Key& command, InputRole& input);
void carry_out(const Command::Scroll& command, InputRole& input);

// Maintenance.
void carry_out(const Command::Diag& command, Session& session, MaintenanceRole& maintenance);
void carry_out(const Command::Install& command, Session& session, MaintenanceRole& maintenance);
void carry_out(const Command::Update& command, Session& session, MaintenanceRole& maintenance);
void carry_out(const Command::Netscan& command, Session& session, MaintenanceRole& maintenance);

// USB.
void carry_out(const Command::UsbBind& command, Session& session, UsbRole& usb);
void carry_out(const Command::UsbUnbind& command, UsbRole& usb);

}  // namespace mero
