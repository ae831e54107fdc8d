/*
 * Binds a listener to port 0 on loopback, letting the system choose a free port, then connects and
 * accepts. Returns the connecting end first and the accepted end second. Each failed step is
 * reported as a gtest expectation failure.
 */
#include "loopback_pair.h"

#include <gtest/gtest.h>

#include <chrono>

namespace mero::test {

std::pair<net::TcpStream, net::TcpStream> loopback_pair() {
  using namespace std::chrono_literals;
  auto listener = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  EXPECT_TRUE(listener.ok());
  auto near = net::TcpStream::connect(*listener->local_addr(), 2s);
  EXPECT_TRUE(near.ok());
  auto far = listener->accept();
  EXPECT_TRUE(far.ok());
  return {std::move(near).value(), std::move(far).value()};
}

}  // namespace mero::test
