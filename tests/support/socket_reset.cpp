/*
 * Turns SO_LINGER on with a zero timeout before closing, so the close sends a reset rather than an
 * orderly end. The cast picks each platform's socket handle type.
 */
#include "socket_reset.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace mero::test {

void close_with_reset(net::TcpStream& stream) {
  ::linger l{1, 0};
#ifdef _WIN32
  ::setsockopt(static_cast<SOCKET>(stream.native_handle()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
               sizeof l);
#else
  ::setsockopt(static_cast<int>(stream.native_handle()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
#endif
  stream.close();
}

}  // namespace mero::test
