#include "relay_test_support.h"

#include <gtest/gtest.h>

namespace mero::usb::test_support {

using namespace std::chrono_literals;

std::pair<net::TcpStream, net::TcpStream> tcp_pair() {
  auto listener = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  EXPECT_TRUE(listener.ok());
  auto client = net::TcpStream::connect(*listener->local_addr());
  EXPECT_TRUE(client.ok());
  // The connect has already completed through the listen backlog, so one thread can accept
  // afterwards without blocking forever.
  auto server = listener->accept();
  EXPECT_TRUE(server.ok());
  return {std::move(client).value(), std::move(server).value()};
}

std::string read_to_end(net::TcpStream& s) {
  (void)s.set_read_timeout(5s);
  std::string out;
  uint8_t buffer[65536];
  while (true) {
    auto n = s.read_some(buffer);
    // A failed read, including the time-out, ends the loop the same way an orderly end does, and
    // returns what was gathered so far.
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buffer), *n);
  }
}

std::string read_exactly(net::TcpStream& s, size_t count) {
  (void)s.set_read_timeout(5s);
  std::string out;
  uint8_t buffer[65536];
  while (out.size() < count) {
    // Each read asks only for the bytes still missing, so nothing past count is taken from the
    // stream. For example, count 18 with 10 already read asks for 8.
    auto n = s.read_some(std::span(buffer, std::min(sizeof buffer, count - out.size())));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buffer), *n);
  }
  return out;
}

ScriptedRelay::ScriptedRelay(Script script, bool ipv6) : script_(std::move(script)) {
  const auto address = ipv6 ? *net::SocketAddr::parse_ip("::1", 0) : net::SocketAddr::ipv4({127, 0, 0, 1}, 0);
  auto listener = net::TcpListener::bind(address);
  EXPECT_TRUE(listener.ok());
  listener_ = std::move(listener).value();
  port_ = listener_.local_addr()->port();
  acceptor_ = std::thread([this] {
    while (!done_.load()) {
      auto accepted = listener_.accept_for(20ms);
      if (!accepted) continue;
      threads_.emplace_back([this, c = std::make_shared<net::TcpStream>(std::move(accepted).value())] {
        (void)c->set_read_timeout(5s);
        std::string line;
        uint8_t byte = 0;
        // The line is read one byte at a time so that no byte after the newline is consumed before
        // the script gets the stream. A line cut short by end of stream or time-out is still
        // recorded.
        while (line.empty() || line.back() != '\n') {
          auto n = c->read_some(std::span(&byte, 1));
          if (!n || *n == 0) break;
          line.push_back(static_cast<char>(byte));
        }
        {
          std::lock_guard lock(lock_);
          lines_.push_back(line);
          changed_.notify_all();
        }
        script_(*c, line);
      });
    }
  });
}

ScriptedRelay::~ScriptedRelay() {
  // done_ lets the acceptor leave within one 20 ms poll. It is joined before threads_ because only
  // the acceptor appends to threads_.
  done_.store(true);
  acceptor_.join();
  for (auto& t : threads_) t.join();
}

std::vector<std::string> ScriptedRelay::lines() const {
  std::lock_guard lock(lock_);
  return lines_;
}

bool ScriptedRelay::wait_lines(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
}

StatusSink StatusLog::sink() {
  return [this](const BridgeStatus& s) {
    std::lock_guard lock(lock_);
    statuses_.push_back(s);
    changed_.notify_all();
  };
}

std::vector<BridgeStatus> StatusLog::all() const {
  std::lock_guard lock(lock_);
  return statuses_;
}

std::optional<BridgeStatus> StatusLog::wait_state(const std::string& state, std::chrono::milliseconds limit) const {
  std::unique_lock lock(lock_);
  std::optional<BridgeStatus> found;
  // The whole history is scanned, so a matching status logged before the call counts too. found
  // stays empty when the limit passes.
  changed_.wait_for(lock, limit, [&] {
    for (const auto& s : statuses_) {
      if (s.state == state) {
        found = s;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace mero::usb::test_support
