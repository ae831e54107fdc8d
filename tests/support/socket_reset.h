// Closing a test connection with a reset (SO_LINGER of zero) instead of an orderly end.
#pragma once

#include "platform/net.h"

namespace mero::test {

void close_with_reset(net::TcpStream& stream);

}  // namespace mero::test
