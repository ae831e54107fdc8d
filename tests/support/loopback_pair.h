// Two ends of one TCP connection on 127.0.0.1, for tests of what each end sees.
#pragma once

#include <utility>

#include "platform/net.h"

namespace mero::test {

std::pair<net::TcpStream, net::TcpStream> loopback_pair();

}  // namespace mero::test
