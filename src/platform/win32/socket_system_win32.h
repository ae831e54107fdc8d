// The BSD socket calls as Winsock names them, for the shared socket code (see
// platform/socket_shim.h).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace mero::net::sys {

using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;

// Winsock raises no signal when the peer went.
inline constexpr int kSendFlags = 0;

inline constexpr int kShutdownRead = SD_RECEIVE;
inline constexpr int kShutdownWrite = SD_SEND;
inline constexpr int kShutdownBoth = SD_BOTH;

// With SO_REUSEADDR a bind would share a port another program listens on.
inline constexpr int kListenerAddressOption = SO_EXCLUSIVEADDRUSE;

// A receive time-out that expires leaves a Winsock socket in an undefined state, so waits with
// a limit go by readiness first.
inline constexpr bool kReceiveTimeoutKeepsSocket = false;

}  // namespace mero::net::sys
