// The socket layer on loopback: address parsing, connecting with and without a time-out,
// whole writes across a stream pair, waits and read time-outs, the ends of a stream and ports in
// use. Runs on Linux and under Wine.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support/loopback_pair.h"

namespace mero::net {
namespace {

using test::loopback_pair;

using namespace std::chrono_literals;

using Pair = std::pair<TcpStream, TcpStream>;

Pair made_pair() {
  auto pair = stream_pair();
  EXPECT_TRUE(pair.ok());
  return std::move(pair).value();
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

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

// Connects to a listener that accepts nothing until a connect fails: once its queue is full,
// Linux (and so Wine) drops further connection requests unanswered and a connect with a time-out
// runs out. A Windows PC refuses them instead. Gives the error of the first connect that failed.
std::optional<IoError> fill_queue(const SocketAddr& address, std::vector<TcpStream>& queued) {
  for (int i = 0; i < 1000; ++i) {
    auto stream = TcpStream::connect(address, 300ms);
    if (!stream) return stream.error();
    queued.push_back(std::move(*stream));
  }
  return std::nullopt;
}

TEST(TcpSocket, ConnectWithATimeOutGivesUpWhenNoOneAnswers) {
  auto listener = TcpListener::bind(SocketAddr::ipv4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(listener) << listener.error().message;
  std::vector<TcpStream> queued;
  const auto failure = fill_queue(*listener->local_addr(), queued);
  ASSERT_TRUE(failure) << "the listener's queue never filled";
  EXPECT_FALSE(queued.empty());
  if (failure->kind == IoKind::TimedOut) {
    EXPECT_EQ(failure->message, "connection timed out");
  } else {
    EXPECT_EQ(failure->kind, IoKind::ConnectionRefused) << failure->message;
  }
}

TEST(TcpSocket, AStopCutsAConnectShort) {
  auto listener = TcpListener::bind(SocketAddr::ipv4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(listener) << listener.error().message;
  const auto address = *listener->local_addr();

  // A stop that is never requested changes nothing.
  std::stop_source idle;
  auto connected = TcpStream::connect(address, 2s, idle.get_token());
  ASSERT_TRUE(connected) << connected.error().message;
  connected->close();

  std::vector<TcpStream> queued;
  const auto failure = fill_queue(address, queued);
  ASSERT_TRUE(failure) << "the listener's queue never filled";
  if (failure->kind != IoKind::TimedOut) GTEST_SKIP() << "this system refuses connections beyond the queue";

  // Requested before the call: no attempt is made.
  std::stop_source early;
  early.request_stop();
  auto refused = TcpStream::connect(address, 10s, early.get_token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::Interrupted);

  // Requested while the connect waits for an answer that never comes: it ends long before its
  // 10 s time-out.
  std::stop_source stop;
  auto connecting = std::async(std::launch::async, [&] { return TcpStream::connect(address, 10s, stop.get_token()); });
  std::this_thread::sleep_for(50ms);  // most likely into the wait by now; the outcome is the same either way
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  auto cut = connecting.get();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, IoKind::Interrupted) << cut.error().message;
  std::printf("a stop ended a pending connect after %lld us\n", static_cast<long long>(took.count()));
}

TEST(TcpSocket, EachEndSeesItsShutdownsAndAPeerThatWent) {
  const std::pair<const char*, std::function<Pair()>> fixtures[] = {
      {"loopback connection", loopback_pair},
      {"stream pair", made_pair},
  };
  for (const auto& [name, make] : fixtures) {
    SCOPED_TRACE(name);
    std::array<uint8_t, 16> buffer{};
    {
      // Shut for reading: a read gives the end of the stream.
      auto [a, b] = make();
      a.shutdown(TcpStream::Shutdown::Read);
      auto n = a.read_some(buffer);
      ASSERT_TRUE(n) << n.error().message;
      EXPECT_EQ(*n, 0u);
    }
    {
      // Shut for writing: a write fails, the peer reads the end.
      auto [a, b] = make();
      a.shutdown(TcpStream::Shutdown::Write);
      auto written = a.write_some(bytes_of("late"));
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind, IoKind::BrokenPipe) << written.error().message;
      auto n = b.read_some(buffer);
      ASSERT_TRUE(n) << n.error().message;
      EXPECT_EQ(*n, 0u);
    }
    {
      // A clone still reads once the original handle is closed; after the peer went, whole
      // writes fail with the connection's end (and raise no signal that would end the program).
      auto [a, b] = make();
      ASSERT_TRUE(b.write_all("last"));
      auto clone = a.try_clone();
      ASSERT_TRUE(clone) << clone.error().message;
      a.close();
      ASSERT_TRUE(clone->wait_readable(2s));
      auto n = clone->read_some(buffer);
      ASSERT_TRUE(n) << n.error().message;
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), "last");

      b.close();
      const std::vector<uint8_t> block(64 * 1024, 'x');
      IoResult<void> written;
      for (int i = 0; i < 100 && written; ++i) written = clone->write_all(block);
      ASSERT_FALSE(written) << "writes to a peer that went kept succeeding";
      const IoKind kind = written.error().kind;
      EXPECT_TRUE(kind == IoKind::BrokenPipe || kind == IoKind::ConnectionReset || kind == IoKind::ConnectionAborted)
          << written.error().message;
      EXPECT_NE(written.error().message.find("(os error "), std::string::npos) << written.error().message;
    }
  }
}

TEST(TcpListener, APortInUseIsRefusedAsSuch) {
  auto first = TcpListener::bind(SocketAddr::ipv4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(first) << first.error().message;
  auto second = TcpListener::bind(*first->local_addr());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoKind::AddrInUse) << second.error().message;
  EXPECT_NE(second.error().message.find("(os error "), std::string::npos) << second.error().message;
}

}  // namespace
}  // namespace mero::net
