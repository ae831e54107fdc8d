// The relay client against scripted relays on loopback: the handshake, the pump and the local
// endpoints of the client bridges.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "mero_usb/raw_bridge/raw_client.h"
#include "mero_usb/relay_client/local_endpoint.h"
#include "mero_usb/relay_client/pump.h"
#include "mero_usb/relay_client/relay_connect.h"
#include "mero_usb/relay_client/socket_waits.h"
#include "support/fake_clock.h"
#include "relay_test_support.h"
#include "mero_usb/serial_bridge/serial_tcp_client.h"

namespace mero::usb {
namespace {

// What a refused connection reads as: the system's own text with its own error number.
#ifdef _WIN32
const std::string REFUSED = "Connection refused (os error 10061)";
#else
const std::string REFUSED = "Connection refused (os error 111)";
#endif

using namespace std::chrono_literals;
using test_support::read_exactly;
using test_support::read_to_end;
using test_support::ScriptedRelay;
using test_support::StatusLog;
using test_support::tcp_pair;

void send_text(net::TcpStream& s, std::string_view text) { ASSERT_TRUE(s.write_all(text).ok()); }

uint16_t closed_port() {
  auto listener = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  return listener->local_addr()->port();  // closed again when the listener goes
}

TEST(RelayConnect, AcceptsOkAfterTrimmingAndRejectsAnythingElse) {
  struct Case {
    const char* name;
    std::string reply;  // sent after the handshake line; then the relay closes
    std::string error;  // empty: accepted
    std::string early = "";
  };
  const std::vector<Case> cases = {
      {"plain", "OK\n", ""},
      {"spaces and CR", "  OK \r\n", ""},
      {"no line feed before the end", "\tOK", ""},
      {"data in the same segment", "OK\nDATA after", "", "DATA after"},
      {"closed without a line", "", "Relay rejected handshake: "},
      {"refusal", " DENIED bad token \n", "Relay rejected handshake: DENIED bad token"},
      {"lower case", "ok\n", "Relay rejected handshake: ok"},
      {"second line ignored", "NO\nOK\n", "Relay rejected handshake: NO"},
      {"not UTF-8", "\xff\xfeOK\n", "stream did not contain valid UTF-8"},
      {"endless line", std::string(20000, 'A'), "Relay reply line too long"},
  };
  for (const auto& c : cases) {
    ScriptedRelay relay([&](net::TcpStream& s, const std::string&) { (void)s.write_all(c.reply); });
    auto r = relay_connect("127.0.0.1", relay.port(), "bridge-1", SIDE_HOST, "tok-1");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(std::string(r->early_bytes.begin(), r->early_bytes.end()), c.early) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(relay.lines(), std::vector<std::string>{"MERO-USB-V1 bridge-1 host tok-1\n"}) << c.name;
  }
}

// A relay's reply arriving one byte at a time, each byte after `gap` on the fake clock.
struct TricklingReply {
  test::FakeClock& clock;
  std::string text;
  std::chrono::milliseconds gap;
  std::size_t at = 0;
  bool wait_readable(std::chrono::milliseconds limit) {
    if (limit < gap) {
      clock.advance(limit);
      return false;
    }
    clock.advance(gap);
    return true;
  }
  net::IoResult<std::size_t> read_some(std::span<uint8_t> out) {
    if (at == text.size()) return std::size_t{0};
    out[0] = static_cast<uint8_t>(text[at++]);
    return std::size_t{1};
  }
};

TEST(RelayConnect, TheReplyHasOneDeadlineInTotal) {
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    bool accepted;
  };
  // "OK\n" is three bytes: three gaps of 3 s fit into 10 s; a byte every 9 s would once have
  // held the bridge for 27 s (and a longer line for hours), now the second byte is too late.
  for (const auto& c : {Case{"quick", 1ms, true}, Case{"3 s a byte", 3s, true}, Case{"9 s a byte", 9s, false}}) {
    test::FakeClock clock;
    TricklingReply relay{clock, "OK\n", c.gap};
    ReplyDeadline<TricklingReply> source(relay, clock, 10s);
    auto reply = read_reply_line(source);
    EXPECT_EQ(reply.ok(), c.accepted) << c.name;
    if (!reply.ok()) {
      EXPECT_EQ(reply.error(), "Relay reply timed out after 10 s") << c.name;
      EXPECT_LE(relay.at, 2u) << c.name;
    }
  }

  // On a real connection: a relay that never answers, and one that trickles.
  for (const bool trickle : {false, true}) {
    std::atomic<bool> release{false};
    ScriptedRelay relay([&](net::TcpStream& s, const std::string&) {
      while (!release.load()) {
        if (trickle) (void)s.write_all(std::string_view("O"));
        std::this_thread::sleep_for(50ms);
      }
    });
    auto r = relay_connect("127.0.0.1", relay.port(), "b", SIDE_CLIENT, "t", RelayTimeouts{1s, 300ms});
    release = true;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Relay reply timed out after 300 ms") << trickle;
  }
}

TEST(RelayConnect, RelayConnectionsKeepAlive) {
  ScriptedRelay relay([](net::TcpStream& s, const std::string&) { (void)s.write_all(std::string_view("OK\n")); });
  auto r = relay_connect("127.0.0.1", relay.port(), "b", SIDE_HOST, "t");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto handle = r->stream.native_handle();
  const auto option = [handle](int level, int name) {
    // Zeroed first: Wine writes a one-byte BOOL for SO_KEEPALIVE.
    int value = 0;
#ifdef _WIN32
    int length = sizeof value;
    EXPECT_EQ(::getsockopt(static_cast<SOCKET>(handle), level, name, reinterpret_cast<char*>(&value), &length), 0);
#else
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(static_cast<int>(handle), level, name, &value, &length), 0);
#endif
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
#ifndef _WIN32
  // (Windows takes the times through SIO_KEEPALIVE_VALS, which cannot be read back.)
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
#endif
}

TEST(SocketWaits, WritesAndReadsGiveWayToTheStopFlagWithoutTimeOuts) {
  auto [ours, theirs] = tcp_pair();
  std::atomic<bool> stop{false};
  // A peer that reads nothing: the write waits for room until the stop flag is set.
  std::vector<uint8_t> lots(32 << 20, 'x');
  auto writing = std::async(std::launch::async, [&] { return write_all_until_stop(ours, lots, stop); });
  EXPECT_EQ(writing.wait_for(300ms), std::future_status::timeout);
  stop = true;
  ASSERT_EQ(writing.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(writing.get());

  // Buffered bytes come even after a stop; then the stop ends the wait for more.
  auto [quiet, unused] = tcp_pair();
  StreamReader reader(RelayConnection{std::move(quiet), {'a', 'b'}});
  std::vector<uint8_t> out(8);
  auto n = read_until_stop(reader, out, stop);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  n = read_until_stop(reader, out, stop);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(is_wait(n.error()));

  // While running, the read waits for data and gives what came.
  stop = false;
  auto reading = std::async(std::launch::async, [&] { return read_until_stop(reader, out, stop); });
  EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout);
  stop = true;
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
}

TEST(RelayConnect, NumericAddressesNeedNoLookup) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"192.0.2.10:7000", "192.0.2.10:7000"},
      {"[::1]:7000", "[::1]:7000"},
      {"[fe80::1%1]:7000", "[fe80::1]:7000"},
      {"[2001:db8::5]:0", "[2001:db8::5]:0"},
      {"::1:7000", std::nullopt},  // IPv6 without brackets goes to the resolver
      {"[192.0.2.10]:7000", std::nullopt},
      {"192.0.2:7000", std::nullopt},
      {"relay.example:7000", std::nullopt},
      {"192.0.2.10:70000", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto a = parse_numeric_relay_address(text);
    EXPECT_EQ(a ? std::optional<std::string>(a->to_string()) : std::nullopt, expected) << text;
  }

  for (const bool ipv6 : {false, true}) {
    ScriptedRelay relay([](net::TcpStream& s, const std::string&) { (void)s.write_all(std::string_view("OK\n")); },
                        ipv6);
    auto r = relay_connect(ipv6 ? "[::1]" : "127.0.0.1", relay.port(), "b", SIDE_CLIENT, "t");
    EXPECT_TRUE(r.ok()) << (ipv6 ? "[::1]" : "127.0.0.1") << ": " << r.error();
  }

  // A name goes through the system resolver (the hosts file here); every address it gives is
  // tried in turn, so a "localhost" that lists ::1 first still reaches the IPv4 relay.
  ScriptedRelay relay([](net::TcpStream& s, const std::string&) { (void)s.write_all(std::string_view("OK\n")); });
  auto by_name = relay_connect("localhost", relay.port(), "b", SIDE_CLIENT, "t");
  EXPECT_TRUE(by_name.ok()) << by_name.error();
}

TEST(RelayConnect, ConnectionFailuresAndUnsafeWords) {
  auto refused = relay_connect("127.0.0.1", closed_port(), "b", SIDE_HOST, "t");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), REFUSED);

  // A space or line break in the bridge id or token would change what the relay reads; such a
  // request never reaches the relay.
  ScriptedRelay relay([](net::TcpStream& s, const std::string&) { (void)s.write_all(std::string_view("OK\n")); });
  for (const auto& [bridge, token] : std::vector<std::pair<std::string, std::string>>{
           {"b x", "t"}, {"b", "t\nMERO-USB-V1 other host t"}, {"b\r", "t"}}) {
    auto r = relay_connect("127.0.0.1", relay.port(), bridge, SIDE_HOST, token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Bridge id and token must not contain spaces or control characters");
  }
  EXPECT_FALSE(relay.wait_lines(1, 100ms));
}

struct PumpRig {
  net::TcpStream app;        // the local program
  net::TcpStream relay_far;  // the relay's end
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> tx{0}, rx{0};
  std::thread pumping;
  std::atomic<bool> returned{false};

  explicit PumpRig(std::string early = "") {
    auto [app_end, local] = tcp_pair();
    auto [relay_near, relay_far_end] = tcp_pair();
    app = std::move(app_end);
    relay_far = std::move(relay_far_end);
    RelayConnection relay{std::move(relay_near), std::vector<uint8_t>(early.begin(), early.end())};
    pumping = std::thread([this, local = std::make_shared<net::TcpStream>(std::move(local)),
                           relay = std::make_shared<RelayConnection>(std::move(relay))]() mutable {
      pump(std::move(*local), std::move(*relay), stop, tx, rx);
      returned = true;
    });
  }
  ~PumpRig() {
    stop = true;
    if (pumping.joinable()) pumping.join();
  }
};

TEST(Pump, CarriesBothDirectionsWithEarlyBytesFirstAndPassesHalfCloses) {
  PumpRig rig("EARLY|");
  send_text(rig.app, "to the relay");
  rig.app.shutdown(net::TcpStream::Shutdown::Write);
  EXPECT_EQ(read_to_end(rig.relay_far), "to the relay");  // the end of the stream is passed on

  send_text(rig.relay_far, "back to the app");  // the other direction still works
  EXPECT_EQ(read_exactly(rig.app, 21), "EARLY|back to the app");
  rig.relay_far.close();
  EXPECT_EQ(read_to_end(rig.app), "");
  rig.pumping.join();
  EXPECT_EQ(rig.tx.load(), 12u);
  EXPECT_EQ(rig.rx.load(), 21u);
}

TEST(Pump, AnIdlePumpStopsWithinAboutTwoHundredMilliseconds) {
  PumpRig rig;
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  rig.stop = true;
  rig.pumping.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  // Both far ends see the streams end.
  EXPECT_EQ(read_to_end(rig.app), "");
  EXPECT_EQ(read_to_end(rig.relay_far), "");
}

TEST(Pump, APeerThatStopsReadingDoesNotHoldAStop) {
  PumpRig rig;
  std::atomic<bool> writing{true};
  std::thread flood([&] {
    (void)rig.app.set_write_timeout(100ms);
    std::vector<uint8_t> chunk(65536, 0x5A);
    while (writing.load()) (void)rig.app.write_some(chunk);
  });
  // The relay side never reads: the copier towards it fills the socket buffers and waits.
  while (rig.tx.load() < 256 * 1024) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  rig.stop = true;
  rig.pumping.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  writing = false;
  flood.join();
}

BridgeContext client_bridge(StatusLog& log, uint16_t relay_port, std::optional<uint16_t> local_port,
                            const std::string& role = "client") {
  BridgeContext b;
  b.params.bridge_id = "rb";
  b.params.role = role;
  b.params.mode = "raw";
  b.params.relay_host = "127.0.0.1";
  b.params.relay_port = relay_port;
  b.params.token = "tk";
  b.params.local_port = local_port;
  b.sink = std::make_shared<const StatusSink>(log.sink());
  return b;
}

uint16_t endpoint_port(const std::string& endpoint) {
  const std::string prefix = "tcp://127.0.0.1:";
  EXPECT_EQ(endpoint.rfind(prefix, 0), 0u) << endpoint;
  return static_cast<uint16_t>(std::stoi(endpoint.substr(prefix.size())));
}

net::TcpStream connect_local(uint16_t port) {
  auto s = net::TcpStream::connect(net::SocketAddr::ipv4({127, 0, 0, 1}, port));
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}

TEST(LocalEndpoint, ATakenPortFallsBackToAFreeOneAndTheReportsShowIt) {
  auto holder = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  const uint16_t taken = holder->local_addr()->port();
  StatusLog log;
  BridgeContext bridge = client_bridge(log, 1, taken);
  std::atomic<int> handled{0};
  std::thread worker([&] {
    serve_local_endpoint(bridge, 9100, {"bind failed: {}", "Listening at {}", "Gone"},
                         [&](net::TcpStream c, const BridgeContext& b, const std::string& endpoint) {
                           EXPECT_EQ(b.params.bridge_id, "rb");
                           (void)c.write_all(endpoint);
                           handled.fetch_add(1);
                         });
  });
  auto active = log.wait_state("active");
  ASSERT_TRUE(active.has_value());
  ASSERT_TRUE(active->local_endpoint.has_value());
  const uint16_t bound = endpoint_port(*active->local_endpoint);
  EXPECT_NE(bound, taken);
  EXPECT_EQ(active->detail, "Listening at " + *active->local_endpoint);

  auto app = connect_local(bound);
  EXPECT_EQ(read_to_end(app), *active->local_endpoint);

  bridge.stop->store(true);
  worker.join();
  EXPECT_EQ(handled.load(), 1);
  const auto statuses = log.all();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].state, "stopped");
  EXPECT_EQ(statuses[1].detail, "Gone");
  EXPECT_FALSE(statuses[1].local_endpoint.has_value());
}

// Each local connection costs a relay connection and threads: past the limit a newcomer is
// closed at once, and a place freed by a finished connection is taken again.
TEST(LocalEndpoint, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  // Shared with the connection threads, which may outlive the endpoint by a moment.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int released = 0;
    std::atomic<int> served{0};
    void release(int n) {
      {
        std::lock_guard lock(m);
        released += n;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  StatusLog log;
  BridgeContext bridge = client_bridge(log, 1, 0);
  std::thread worker([&] {
    serve_local_endpoint(bridge, 0, {"bind failed: {}", "Listening at {}", "Gone"},
                         [gate](net::TcpStream c, const BridgeContext&, const std::string&) {
                           gate->served.fetch_add(1);
                           (void)c.write_all(std::string_view("in"));
                           std::unique_lock lock(gate->m);
                           gate->cv.wait(lock, [&] { return gate->released > 0; });
                           --gate->released;
                         });
  });
  auto active = log.wait_state("active");
  ASSERT_TRUE(active.has_value());
  const uint16_t port = endpoint_port(*active->local_endpoint);

  std::vector<net::TcpStream> held;
  for (std::size_t i = 0; i < MAX_LOCAL_CONNECTIONS; ++i) {
    held.push_back(connect_local(port));
    EXPECT_EQ(read_exactly(held.back(), 2), "in");
  }
  auto refused = connect_local(port);
  EXPECT_EQ(read_to_end(refused), "");
  EXPECT_EQ(gate->served.load(), static_cast<int>(MAX_LOCAL_CONNECTIONS));

  gate->release(1);
  bool taken = false;  // once a handler has returned, its place is free again
  std::vector<net::TcpStream> later;
  for (int attempt = 0; attempt < 100 && !taken; ++attempt) {
    later.push_back(connect_local(port));
    taken = read_exactly(later.back(), 2) == "in";
    if (!taken) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(taken);

  gate->release(1000);
  bridge.stop->store(true);
  worker.join();
}

TEST(RawClient, EachLocalProgramGetsItsOwnRelayConnection) {
  ScriptedRelay relay([](net::TcpStream& s, const std::string&) {
    (void)s.write_all(std::string_view("OK\n"));
    const std::string got = read_exactly(s, 4);
    (void)s.write_all("echo " + got);
  });
  StatusLog log;
  BridgeContext bridge = client_bridge(log, relay.port(), 0);
  std::thread worker([&] { run_raw_client(bridge); });
  auto active = log.wait_state("active");
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->detail, "Raw USB TCP endpoint listening at " + *active->local_endpoint);
  const uint16_t port = endpoint_port(*active->local_endpoint);

  auto first = connect_local(port);
  auto second = connect_local(port);
  send_text(first, "one!");
  send_text(second, "two!");
  EXPECT_EQ(read_to_end(second), "echo two!");
  EXPECT_EQ(read_to_end(first), "echo one!");
  ASSERT_TRUE(relay.wait_lines(2));
  EXPECT_EQ(relay.lines(), (std::vector<std::string>{"MERO-USB-V1 rb client tk\n", "MERO-USB-V1 rb client tk\n"}));

  bridge.stop->store(true);
  worker.join();
  EXPECT_EQ(bridge.counters->tx.load(), 8u);
  EXPECT_EQ(bridge.counters->rx.load(), 18u);
  EXPECT_EQ(log.all().back().detail, "Raw TCP client stopped");
}

TEST(ClientBridges, ARelayThatCannotBeReached) {
  const uint16_t nowhere = closed_port();
  for (const bool raw : {true, false}) {
    StatusLog log;
    BridgeContext bridge = client_bridge(log, nowhere, 0);
    std::thread worker([&] { raw ? run_raw_client(bridge) : run_serial_tcp_client(bridge); });
    auto active = log.wait_state("active");
    ASSERT_TRUE(active.has_value());
    auto app = connect_local(endpoint_port(*active->local_endpoint));
    EXPECT_EQ(read_to_end(app), "");  // closed once the relay connection failed

    if (raw) {
      auto error = log.wait_state("error");
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->detail, "Relay connect failed: " + REFUSED);
      EXPECT_EQ(error->local_endpoint, active->local_endpoint);
    } else {
      EXPECT_EQ(active->detail, "Serial TCP endpoint listening at " + *active->local_endpoint);
    }
    bridge.stop->store(true);
    worker.join();
    const auto statuses = log.all();
    ASSERT_EQ(statuses.size(), raw ? 3u : 2u);
    EXPECT_EQ(statuses.back().detail, raw ? "Raw TCP client stopped" : "Serial TCP client stopped");
  }
}

}  // namespace
}  // namespace mero::usb
