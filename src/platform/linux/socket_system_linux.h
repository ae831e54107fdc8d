// The BSD socket calls as Linux names them, for the shared socket code (see platform/socket_shim.h).
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace mero::net::sys {

using Socket = int;
inline constexpr Socket kNoSocket = -1;

// A send to a stream whose peer went fails with EPIPE instead of raising SIGPIPE.
inline constexpr int kSendFlags = MSG_NOSIGNAL;

inline constexpr int kShutdownRead = SHUT_RD;
inline constexpr int kShutdownWrite = SHUT_WR;
inline constexpr int kShutdownBoth = SHUT_RDWR;

// A listener may bind a port that closed connections still hold in TIME_WAIT.
inline constexpr int kListenerAddressOption = SO_REUSEADDR;

// A receive time-out that expires leaves the socket as it was: the receive itself may wait.
inline constexpr bool kReceiveTimeoutKeepsSocket = true;

}  // namespace mero::net::sys
