// Waiting on TCP streams by readiness and keep-alive, on both systems (the Windows build runs this
// under Wine): a write that takes only what fits, the wait for room, and keep-alive settings.
#include <gtest/gtest.h>

#include <vector>

#include "platform/net.h"
#include "support/loopback_pair.h"

namespace mero::net {
namespace {

using test::loopback_pair;

using namespace std::chrono_literals;

TEST(NetReadiness, WriteNowTakesWhatFitsAndWaitWritableWaitsForRoom) {
  auto [near, far] = loopback_pair();
  EXPECT_TRUE(near.wait_writable(1s));
  EXPECT_FALSE(far.wait_readable(50ms));

  // Fill the connection while the far end reads nothing: write_now never waits (it takes what
  // fits, or nothing), and once both ends' buffers are full the wait for room runs out.
  const std::vector<uint8_t> block(64 * 1024, 'z');
  std::size_t sent = 0;
  bool full = false;
  for (int i = 0; i < 100000 && !full; ++i) {
    if (!near.wait_writable(100ms)) {
      full = true;
      break;
    }
    auto n = near.write_now(block);
    if (n) {
      sent += *n;
    } else {
      EXPECT_EQ(n.error().kind, IoKind::WouldBlock) << n.error().message;
    }
  }
  ASSERT_TRUE(full);
  ASSERT_GT(sent, 0u);

  // Once the far end reads, there is room again; every byte arrives.
  std::vector<uint8_t> in(256 * 1024);
  std::size_t received = 0;
  while (received < sent) {
    ASSERT_TRUE(far.wait_readable(2s));
    auto n = far.read_some(in);
    ASSERT_TRUE(n.ok());
    ASSERT_GT(*n, 0u);
    received += *n;
  }
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(near.wait_writable(2s));

  // A stream whose peer went reports readiness, and the write then fails or is taken.
  far.close();
  EXPECT_TRUE(near.wait_readable(2s));
}

TEST(NetReadiness, KeepAliveCanBeSet) {
  auto [near, far] = loopback_pair();
  EXPECT_TRUE(near.set_keepalive(KeepAlive{30s, 10s, 3}).ok());
  // The connection still carries data afterwards.
  ASSERT_TRUE(near.write_all(std::string_view("ok")).ok());
  ASSERT_TRUE(far.wait_readable(2s));
  std::vector<uint8_t> in(2);
  auto n = far.read_some(in);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
}

}  // namespace
}  // namespace mero::net
