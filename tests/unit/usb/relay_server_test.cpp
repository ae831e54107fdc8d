// mero-relay's pairing and forwarding, served in-process on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "handshake.h"
#include "platform/net.h"
#include "relay_server.h"
#include "relay_test_support.h"

namespace mero::relay {
namespace {

using namespace std::chrono_literals;
using usb::test_support::read_exactly;
using usb::test_support::read_to_end;

class RelayRig {
 public:
  // Port 0 lets the system pick a free loopback port. start() runs before io_.run() so the context
  // already has accept work queued; Boost.Asio's run() returns at once when it has no work, which
  // would leave the server unserved.
  explicit RelayRig(RelayLimits limits = {}) {
    auto server = RelayServer::create(io_, "127.0.0.1", 0, limits);
    EXPECT_TRUE(server.ok()) << server.error();
    server_ = std::move(server).value();
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even with connections still open, so the join cannot hang; joining
  // first would wait forever.
  ~RelayRig() {
    io_.stop();
    thread_.join();
  }

  RelayServer& server() { return *server_; }

  // Writes first_bytes at once, so a test can send a full handshake plus data, a partial line or
  // no line at all in one go.
  net::TcpStream connect(std::string_view first_bytes) {
    auto s = net::TcpStream::connect(net::SocketAddr::ipv4({127, 0, 0, 1}, server_->port()));
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(s->write_all(first_bytes).ok());
    return std::move(s).value();
  }

 private:
  // The concurrency hint of 1 tells Asio that a single thread, thread_, runs every handler.
  boost::asio::io_context io_{1};
  std::unique_ptr<RelayServer> server_;
  std::thread thread_;
};

// True when wait_readable reports nothing readable within d, used to check that the relay has said
// nothing to a side.
bool silent_for(net::TcpStream& s, std::chrono::milliseconds d) { return !s.wait_readable(d); }

// parse_handshake gets the line without its line feed. A trailing CR is tolerated, a doubled space
// counts as a wrong word count, and the explicit length 22 keeps the NUL and the x inside the last
// string.
TEST(RelayHandshake, ReadsTheFourWords) {
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"MERO-USB-V1 bridge-1 host tok", ""},
      {"MERO-USB-V1 b client t\r", ""},
      {"MERO-USB-V2 b host t", "unsupported protocol"},
      {"GET / HTTP/1.1", "unsupported protocol"},
      {"MERO-USB-V1 b host", "expected MERO-USB-V1 <bridge> <side> <token>"},
      {"MERO-USB-V1 b  host t", "expected MERO-USB-V1 <bridge> <side> <token>"},
      {"MERO-USB-V1 b host t extra", "expected MERO-USB-V1 <bridge> <side> <token>"},
      {"MERO-USB-V1 b Host t", "side must be host or client"},
      {std::string("MERO-USB-V1 b host t\0x", 22), "control character in handshake"},
  };
  for (const auto& c : cases) {
    auto h = parse_handshake(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(h.ok()) << c.line;
    } else {
      ASSERT_FALSE(h.ok()) << c.line;
      EXPECT_EQ(h.error(), c.error) << c.line;
    }
  }
  // Besides accepting the line, the parse splits it into bridge id, side and token.
  auto h = parse_handshake("MERO-USB-V1 bridge-1 client tok");
  EXPECT_EQ(h->bridge_id, "bridge-1");
  EXPECT_EQ(h->side, Side::Client);
  EXPECT_EQ(h->token, "tok");
}

// Each refusal is a single "ERR <reason>" line followed by a close, so read_to_end returns exactly
// the reply.
TEST(RelayServer, RefusesBadFirstLinesWithAReason) {
  RelayLimits limits;
  limits.handshake_timeout = 200ms;
  limits.min_token_length = MIN_TOKEN_LENGTH;
  RelayRig rig(limits);
  // The token 0123456789abcde is 15 characters, one short of 16. The 5000 x's never end a line.
  // The last case has no line feed and runs into the 200 ms handshake timeout.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HELLO\n", "ERR unsupported protocol\n"},
      {"MERO-USB-V1 b host 0123456789abcde\n", "ERR token too short (at least 16 characters)\n"},
      {"MERO-USB-V1 b guest t\n", "ERR side must be host or client\n"},
      {std::string(5000, 'x'), "ERR handshake line too long\n"},
      {"MERO-USB-V1 b host", "ERR no handshake in time\n"},  // no line feed, ever
  };
  for (const auto& [sent, reply] : cases) {
    auto s = rig.connect(sent);
    // substr keeps the 5000-byte case readable in a failure message.
    EXPECT_EQ(read_to_end(s), reply) << sent.substr(0, 40);
  }
}

// Pairing is keyed on bridge id and token together. A host gets OK on arrival; a client gets it
// only once it is paired.
TEST(RelayServer, PairsOnlyTheSameBridgeAndToken) {
  RelayRig rig;
  auto host = rig.connect("MERO-USB-V1 b1 host secret\n");
  EXPECT_EQ(read_exactly(host, 3), "OK\n");  // a host hears at once that it is in
  auto wrong_token = rig.connect("MERO-USB-V1 b1 client guess\n");
  auto other_bridge = rig.connect("MERO-USB-V1 b2 client secret\n");
  // The 200 ms wait gives the server time to handle all three connections, so the 1 ms checks that
  // follow are enough.
  EXPECT_TRUE(silent_for(wrong_token, 200ms));  // a client hears nothing before its host is there
  EXPECT_TRUE(silent_for(other_bridge, 1ms));
  EXPECT_TRUE(silent_for(host, 1ms));

  auto client = rig.connect("MERO-USB-V1 b1 client secret\n");
  EXPECT_EQ(read_exactly(client, 3), "OK\n");
  ASSERT_TRUE(client.write_all(std::string_view("ping")).ok());
  EXPECT_EQ(read_exactly(host, 4), "ping");  // no second OK in front of the data
  ASSERT_TRUE(host.write_all(std::string_view("pong")).ok());
  EXPECT_EQ(read_exactly(client, 4), "pong");
  EXPECT_TRUE(silent_for(wrong_token, 1ms));
  EXPECT_TRUE(silent_for(other_bridge, 1ms));

  // The waiting client with the other token pairs with a host that knows it.
  auto second_host = rig.connect("MERO-USB-V1 b1 host guess\n");
  // The client still waiting with token "guess" pairs with this second host, so OK reaches both.
  EXPECT_EQ(read_exactly(second_host, 3), "OK\n");
  EXPECT_EQ(read_exactly(wrong_token, 3), "OK\n");
  ASSERT_TRUE(second_host.write_all(std::string_view("hi")).ok());
  EXPECT_EQ(read_exactly(wrong_token, 2), "hi");
  // Two pairs were made: b1/secret and b1/guess. The other_bridge client is still waiting.
  EXPECT_EQ(rig.server().pairs_made(), 2u);
}

TEST(RelayServer, AHostWaitingForItsClientIsPairedWithTheNextOne) {
  RelayRig rig;
  auto host = rig.connect("MERO-USB-V1 b host t\n");
  ASSERT_EQ(read_exactly(host, 3), "OK\n");
  std::this_thread::sleep_for(100ms);
  auto client = rig.connect("MERO-USB-V1 b client t\n");
  EXPECT_EQ(read_exactly(client, 3), "OK\n");
  ASSERT_TRUE(host.write_all(std::string_view("devlist")).ok());
  EXPECT_EQ(read_exactly(client, 7), "devlist");
}

// Leaving the scope closes the host. The loop polls for up to 1 s (200 x 5 ms) until the server
// has noticed, so the later client cannot be paired with a dead host.
TEST(RelayServer, ASideThatLeftWhileWaitingIsNotPaired) {
  RelayRig rig;
  {
    auto gone = rig.connect("MERO-USB-V1 b host t\n");
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < 200 && rig.server().open_connections() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.server().open_connections(), 0u);

  auto client = rig.connect("MERO-USB-V1 b client t\n");
  EXPECT_TRUE(silent_for(client, 200ms));
  auto host = rig.connect("MERO-USB-V1 b host t\n");
  EXPECT_EQ(read_exactly(client, 3), "OK\n");
  EXPECT_EQ(read_exactly(host, 3), "OK\n");
  ASSERT_TRUE(client.write_all(std::string_view("x")).ok());
  EXPECT_EQ(read_exactly(host, 1), "x");
}

// Bytes sent before pairing are held and forwarded after the OK. 19 is "from the host;" (14) plus
// " more" (5); "from the client" is 15.
TEST(RelayServer, BytesSentBeforePairingArriveAfterTheOk) {
  RelayRig rig;
  auto host = rig.connect("MERO-USB-V1 b host t\nfrom the host;");
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(host.write_all(std::string_view(" more")).ok());
  std::this_thread::sleep_for(50ms);
  auto client = rig.connect("MERO-USB-V1 b client t\nfrom the client");
  EXPECT_EQ(read_exactly(client, 3 + 19), "OK\nfrom the host; more");
  EXPECT_EQ(read_exactly(host, 3 + 15), "OK\nfrom the client");
}

// The 19 bytes sent below exceed the 16-byte limit.
TEST(RelayServer, TooMuchEarlyDataEndsTheConnectionWithoutAWordAfterOk) {
  RelayLimits limits;
  limits.max_early_bytes = 16;
  RelayRig rig(limits);
  // A host hears "OK" at once; what it streams after that (a scale's weights) is the device's
  // data, so no reason line may follow into it: the connection just ends.
  auto host = rig.connect("MERO-USB-V1 b host t\n");
  EXPECT_EQ(read_exactly(host, 3), "OK\n");
  ASSERT_TRUE(host.write_all(std::string_view("0123456789abcdefXYZ")).ok());
  // The host's OK has gone out already, so it is closed without a reason line.
  EXPECT_EQ(read_to_end(host), "");
  // A waiting client has heard nothing yet: it is told why.
  auto client = rig.connect("MERO-USB-V1 b2 client t\n");
  // The pause lets the server take the handshake before the data arrives.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.write_all(std::string_view("0123456789abcdefXYZ")).ok());
  EXPECT_EQ(read_to_end(client), "ERR too much data before pairing\n");
}

// With a limit of 2, the third waiting host for bridge b is refused.
TEST(RelayServer, LimitsWaitingConnectionsPerBridge) {
  RelayLimits limits;
  limits.max_waiting_per_bridge = 2;
  RelayRig rig(limits);
  auto a = rig.connect("MERO-USB-V1 b host t\n");
  auto b = rig.connect("MERO-USB-V1 b host t\n");
  EXPECT_EQ(read_exactly(a, 3), "OK\n");
  EXPECT_EQ(read_exactly(b, 3), "OK\n");
  auto c = rig.connect("MERO-USB-V1 b host t\n");
  EXPECT_EQ(read_to_end(c), "ERR too many connections waiting for this bridge\n");
  // Waiting hosts are paired in the order they came.
  auto client = rig.connect("MERO-USB-V1 b client t\n");
  EXPECT_EQ(read_exactly(client, 3), "OK\n");
  ASSERT_TRUE(client.write_all(std::string_view("q")).ok());
  EXPECT_EQ(read_exactly(a, 1), "q");
  // b is still waiting and hears nothing from the client.
  EXPECT_TRUE(silent_for(b, 100ms));
}

// The host and the client name different bridges, so neither can pair and both run into the 100 ms
// wait timeout.
TEST(RelayServer, AWaitingSideIsClosedAfterTheWaitTimeOut) {
  RelayLimits limits;
  limits.wait_timeout = 100ms;
  RelayRig rig(limits);
  auto host = rig.connect("MERO-USB-V1 b host t\n");
  auto client = rig.connect("MERO-USB-V1 c client t\n");
  EXPECT_EQ(read_to_end(host), "OK\n");  // answered already: it just ends
  EXPECT_EQ(read_to_end(client), "ERR no peer came in time\n");
  for (int i = 0; i < 200 && rig.server().open_connections() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.server().open_connections(), 0u);
  // The slot is free again: a pair that meets in time is served.
  auto late_host = rig.connect("MERO-USB-V1 b host t\n");
  auto late_client = rig.connect("MERO-USB-V1 b client t\n");
  EXPECT_EQ(read_exactly(late_client, 3), "OK\n");
  EXPECT_EQ(read_exactly(late_host, 3), "OK\n");
}

// A fourth connection gets "ERR relay busy". Once one of the three closes and the server has
// counted it, a new one is admitted.
TEST(RelayServer, ServesExactlyMaxConnectionsAndRefusesTheNext) {
  RelayLimits limits;
  limits.max_connections = 3;
  RelayRig rig(limits);
  // Connections that come at once are counted one by one as they are accepted.
  std::vector<net::TcpStream> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(rig.connect("MERO-USB-V1 w" + std::to_string(i) + " host t\n"));
  for (auto& s : waiting) EXPECT_EQ(read_exactly(s, 3), "OK\n");
  auto refused = rig.connect("MERO-USB-V1 x host t\n");
  EXPECT_EQ(read_to_end(refused), "ERR relay busy\n");
  waiting.pop_back();
  // Without this wait the server might not have seen the close yet, and y would be refused too.
  for (int i = 0; i < 200 && rig.server().open_connections() > 2; ++i) std::this_thread::sleep_for(5ms);
  auto admitted = rig.connect("MERO-USB-V1 y host t\n");
  EXPECT_EQ(read_exactly(admitted, 3), "OK\n");
}

// Control bytes, the C1 byte 0x9b and the backslash become \xNN, e.g. a backslash turns into \x5c.
// The literal is split after \x9b because a hex escape would otherwise swallow the 2.
TEST(RelayServer, LogSafeEscapesWhatATerminalWouldObey) {
  EXPECT_EQ(log_safe("bridge-1"), "bridge-1");
  EXPECT_EQ(log_safe("a\x1b]0;x\x07\x9b" "2J\\"), "a\\x1b]0;x\\x07\\x9b2J\\x5c");
}

// IPv4 addresses and IPv4-mapped IPv6 addresses group as the plain IPv4 address. A native IPv6
// address keeps only its first 64 bits: 2001:db8:1:2:aaaa:bbbb:cccc:dddd becomes 2001:db8:1:2::.
TEST(RelayServer, AddressGroupTakesAnIPv6PeerByItsSlash64) {
  const struct {
    const char* address;
    const char* group;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_group(boost::asio::ip::make_address(c.address)), boost::asio::ip::make_address(c.group)) << c.address;
  }
}

// Forty threads each pair a host and a client under their own bridge id at the same time.
TEST(RelayServer, ServesManyPairsAtOnce) {
  RelayRig rig;
  constexpr int PAIRS = 40;
  std::vector<std::thread> pairs;
  std::atomic<int> good{0};
  for (int i = 0; i < PAIRS; ++i) {
    pairs.emplace_back([&, i] {
      const std::string id = "bridge-" + std::to_string(i);
      auto host = rig.connect("MERO-USB-V1 " + id + " host t\n");
      auto client = rig.connect("MERO-USB-V1 " + id + " client t\n");
      const std::string up = "up " + id, down = "down " + id;
      if (read_exactly(host, 3) != "OK\n" || read_exactly(client, 3) != "OK\n") return;
      (void)client.write_all(up);
      (void)host.write_all(down);
      // Half-closing the write side lets read_to_end end after the peer's bytes, so this also
      // checks that the relay passes on the end of each stream.
      client.shutdown(net::TcpStream::Shutdown::Write);
      host.shutdown(net::TcpStream::Shutdown::Write);
      // A pair counts only if both directions arrive whole.
      if (read_to_end(host) == up && read_to_end(client) == down) good.fetch_add(1);
    });
  }
  for (auto& t : pairs) t.join();
  EXPECT_EQ(good.load(), PAIRS);
  // Every one of the forty pairs was made exactly once.
  EXPECT_EQ(rig.server().pairs_made(), static_cast<uint64_t>(PAIRS));
}

}  // namespace
}  // namespace mero::relay
