// Waiting on TCP streams by readiness and keep-alive, on both systems (the Windows build runs this
// under Wine): a write that takes only what fits, the wait for room, reads with a bounded wait,
// and keep-alive settings.
#include <gtest/gtest.h>

#include <string>
#include <thread>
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

std::string text_of(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(NetReadiness, ReadWithinGivesUpAfterItsWaitAndLeavesTheStreamUsable) {
  auto [near, far] = loopback_pair();
  std::vector<uint8_t> buffer(16);
  for (const auto wait : {0ms, 30ms}) {
    auto n = near.read_within(buffer, wait);
    ASSERT_FALSE(n.ok()) << wait.count();
    EXPECT_EQ(n.error().kind, IoKind::TimedOut) << wait.count();
  }
  // After waits that ran out the stream reads on as before, with or without a wait.
  ASSERT_TRUE(far.write_all(std::string_view("abc")).ok());
  auto n = near.read_within(buffer, 5s);
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(text_of(std::span(buffer.data(), *n)), "abc");

  // A read without a limit, once the time-out is taken off, waits past the last wait's length.
  ASSERT_TRUE(near.set_read_timeout(std::nullopt).ok());
  std::thread later([&far] {
    std::this_thread::sleep_for(100ms);
    (void)far.write_all(std::string_view("de"));
  });
  n = near.read_some(buffer);
  later.join();
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(text_of(std::span(buffer.data(), *n)), "de");

  // And a bounded read after it is bounded again; the end of the stream reads as 0 bytes.
  n = near.read_within(buffer, 30ms);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind, IoKind::TimedOut);
  far.shutdown(TcpStream::Shutdown::Write);
  n = near.read_within(buffer, 5s);
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, 0u);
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
