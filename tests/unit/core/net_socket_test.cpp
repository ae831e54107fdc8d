// The socket layer on loopback: address parsing, connecting with and without a time-out,
// whole writes across a stream pair, waits and read time-outs. Runs on Linux and under Wine.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace mero::net {
namespace {

using namespace std::chrono_literals;

TEST(SocketAddress, ParsesNumericLiteralsOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> plain;    // parse_ip
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5:80"},
      {"::1", "[::1]:80"},
      {"fe80::1%1", std::nullopt},
      {"192.168.1.300", std::nullopt},
      {"relay.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto plain = SocketAddr::parse_ip(c.text, 80);
    EXPECT_EQ(plain ? std::optional(plain->to_string()) : std::nullopt, c.plain);
  }
  const auto v4 = SocketAddr::ipv4({192, 168, 1, 10}, 25900);
  EXPECT_FALSE(v4.is_ipv6());
  EXPECT_EQ(v4.port(), 25900);
  EXPECT_EQ(v4.ip_string(), "192.168.1.10");
}

TEST(TcpSocket, ConnectsWithAndWithoutTimeOutAndReportsRefusal) {
  auto listener = TcpListener::bind(SocketAddr::ipv4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(listener) << listener.error().message;
  const auto address = *listener->local_addr();

  for (const auto timeout : {std::optional<std::chrono::milliseconds>{}, std::optional(2000ms)}) {
    auto client = TcpStream::connect(address, timeout);
    ASSERT_TRUE(client) << client.error().message;
    auto server = listener->accept_for(2s);
    ASSERT_TRUE(server) << server.error().message;
    EXPECT_EQ(client->peer_addr()->to_string(), address.to_string());
    // A connection made with a time-out is blocking again afterwards.
    ASSERT_TRUE(client->write_all("ping"));
    std::array<uint8_t, 8> buffer{};
    auto n = server->read_some(buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + *n), "ping");
  }
  auto host = TcpStream::connect_host("127.0.0.1", address.port());
  EXPECT_TRUE(host) << host.error().message;

  EXPECT_TRUE(listener->accept_for(2s));
  auto none = listener->accept_for(0ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoKind::WouldBlock);
  listener->close();
  for (const auto timeout : {std::optional<std::chrono::milliseconds>{}, std::optional(2000ms)}) {
    auto refused = TcpStream::connect(address, timeout);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoKind::ConnectionRefused) << refused.error().message;
    EXPECT_NE(refused.error().message.find("(os error "), std::string::npos) << refused.error().message;
  }
}

TEST(TcpSocket, StreamPairCarriesWholeWritesAndTheEnd) {
  auto pair = stream_pair();
  ASSERT_TRUE(pair) << pair.error().message;
  auto& [a, b] = *pair;

  EXPECT_FALSE(b.wait_readable(20ms));
  ASSERT_TRUE(b.set_read_timeout(50ms));
  std::array<uint8_t, 16> small{};
  auto timed_out = b.read_some(small);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().kind == IoKind::WouldBlock || timed_out.error().kind == IoKind::TimedOut)
      << timed_out.error().message;
  ASSERT_TRUE(b.set_read_timeout(std::nullopt));
  EXPECT_FALSE(b.set_read_timeout(0ms));

  std::vector<uint8_t> sent(3 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> received;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(65536);
    while (true) {
      auto n = b.read_some(buffer);
      if (!n || *n == 0) break;
      received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  });
  const auto written = a.write_all(sent);
  a.shutdown(TcpStream::Shutdown::Write);
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);

  auto clone = a.try_clone();
  ASSERT_TRUE(clone) << clone.error().message;
  a.close();
  EXPECT_FALSE(a.is_open());
  EXPECT_TRUE(clone->is_open());
}

}  // namespace
}  // namespace mero::net
