// The hub probe against scripted peers on loopback: what counts as a hub, and how long a peer
// can hold a probe.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "local/hub_probe.h"
#include "platform/net.h"
#include "support/socket_reset.h"

namespace mero::local {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(HubAnswer, SignatureAnywhereInLossyText) {
  const struct {
    std::string answer;
    bool hub;
  } cases[] = {
      {"HTTP/1.0 404 Not Found\r\n\r\nno such page on brenix-hub", true},
      {"HTTP/1.1 200 OK\r\nServer: brenix-hub/2\r\n\r\n", true},
      {"\xFF\xFE" "brenix-hub\xC3", true},  // ill-formed bytes around it do not hide it
      {"HTTP/1.0 200 OK\r\n\r\n{\"status\":\"ok\"}", false},
      {"Brenix-Hub", false},  // case matters
      {"brenix\xFFhub", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_names_hub(bytes(c.answer)), c.hub) << c.answer;
}

// A peer on 127.0.0.1 that takes one connection, reads the request and runs `script`.
class Peer {
 public:
  explicit Peer(std::function<void(net::TcpStream&)> script) {
    auto bound = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
    EXPECT_TRUE(bound.ok());
    listener_ = std::move(bound).value();
    address_ = *listener_.local_addr();
    thread_ = std::thread([this, script = std::move(script)] {
      auto accepted = listener_.accept_for(5000ms);
      if (!accepted) return;
      net::TcpStream s = std::move(accepted).value();
      std::string got;
      std::array<uint8_t, 1024> buffer{};
      (void)s.set_read_timeout(3000ms);
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = s.read_some(buffer);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
      request_ = got;
      script(s);
    });
  }
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const net::SocketAddr& address() const { return address_; }
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  std::atomic<bool> stop_{false};

 private:
  net::TcpListener listener_;
  net::SocketAddr address_;
  std::thread thread_;
  std::string request_;
};

TEST(HubProbe, StatusDoesNotMatterOnlyTheSignature) {
  const struct {
    std::string answer;
    bool hub;
  } cases[] = {
      {"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nbrenix-hub: no such page\n", true},
      {"HTTP/1.0 200 OK\r\nX-Powered-By: brenix-hub\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall fine\n", false},
  };
  for (const auto& c : cases) {
    Peer peer([&](net::TcpStream& s) { (void)s.write_all(c.answer); });
    EXPECT_EQ(probe_hub_at(peer.address(), "127.0.0.1", 800ms), c.hub) << c.answer;
    EXPECT_EQ(peer.request(), "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  }
}

TEST(HubProbe, RefusedAndResetAreNoHub) {
  net::SocketAddr closed_port;
  {
    auto listener = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(listener.ok());
    closed_port = *listener->local_addr();
  }
  EXPECT_FALSE(probe_hub_at(closed_port, "127.0.0.1", 800ms));
  // The signature followed by a reset still counts: what came before the error is searched.
  Peer peer([](net::TcpStream& s) {
    (void)s.write_all(std::string("HTTP/1.0 200 OK\r\n\r\nbrenix-hub"));
    std::this_thread::sleep_for(50ms);
    // Unread request bytes are gone already; closing with unread data would not reset, so make
    // the reset explicit with a zero linger time.
    test::close_with_reset(s);
  });
  EXPECT_TRUE(probe_hub_at(peer.address(), "127.0.0.1", 800ms));
}

TEST(HubProbe, SilentAndTricklingPeersAreBoundedInTime) {
  ProbeLimits limits;
  limits.io_timeout = 300ms;
  limits.total_timeout = 600ms;
  {
    // Accepts and never answers: one read time-out.
    Peer peer([&](net::TcpStream&) {
      while (!peer.stop_) std::this_thread::sleep_for(10ms);
    });
    const auto t0 = Clock::now();
    EXPECT_FALSE(probe_hub_at(peer.address(), "127.0.0.1", 800ms, limits));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1500ms);
    peer.stop_ = true;
  }
  for (const bool signature_first : {true, false}) {
    // The head of the answer at once, then one byte every 20 ms for ever: each read succeeds,
    // only the total bound ends the probe.
    Peer peer([&](net::TcpStream& s) {
      const std::string head = signature_first ? "HTTP/1.0 200 OK\r\n\r\nbrenix-hub " : "HTTP/1.0 200 OK\r\n\r\n";
      if (!s.write_all(head)) return;
      while (!peer.stop_) {
        if (!s.write_all(std::string_view("x", 1))) return;
        std::this_thread::sleep_for(20ms);
      }
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(probe_hub_at(peer.address(), "127.0.0.1", 800ms, limits), signature_first);
    const auto took = Clock::now() - t0;
    EXPECT_LT(took, 3000ms);
    peer.stop_ = true;
  }
  {
    // An endless answer: only the first max_answer bytes are read; a signature beyond them is
    // not seen, and the probe does not wait for the end.
    limits.total_timeout = 5000ms;
    limits.max_answer = 64 * 1024;
    Peer peer([&](net::TcpStream& s) {
      (void)s.write_all(std::string("HTTP/1.0 200 OK\r\n\r\n") + std::string(70 * 1024, 'x') + "brenix-hub");
      while (!peer.stop_) std::this_thread::sleep_for(10ms);
    });
    const auto t0 = Clock::now();
    EXPECT_FALSE(probe_hub_at(peer.address(), "127.0.0.1", 800ms, limits));
    EXPECT_LT(Clock::now() - t0, 3000ms);
    peer.stop_ = true;
  }
}

}  // namespace
}  // namespace mero::local
