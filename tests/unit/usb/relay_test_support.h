// Loopback helpers for the relay tests: TCP connection pairs, scripted relays and a status log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mero_usb/manager/bridge_context.h"
#include "platform/net.h"

namespace mero::usb::test_support {

// Two ends of one loopback TCP connection.
std::pair<net::TcpStream, net::TcpStream> tcp_pair();

// Reads until the peer ends the stream (or an error); with a read time-out of 5 s.
std::string read_to_end(net::TcpStream& s);
// Reads exactly n bytes (fewer if the stream ends first).
std::string read_exactly(net::TcpStream& s, size_t n);

// A relay on 127.0.0.1 (or ::1) that takes connections, reads each one's handshake line and
// then runs the script on it (each connection on its own thread).
class ScriptedRelay {
 public:
  using Script = std::function<void(net::TcpStream& connection, const std::string& line)>;
  explicit ScriptedRelay(Script script, bool ipv6 = false);
  ~ScriptedRelay();

  uint16_t port() const { return port_; }
  std::vector<std::string> lines() const;
  // Waits until n handshake lines have been read.
  bool wait_lines(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  net::TcpListener listener_;
  uint16_t port_ = 0;
  Script script_;
  std::atomic<bool> done_{false};
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

class StatusLog {
 public:
  StatusSink sink();
  std::vector<BridgeStatus> all() const;
  // Waits for a status in this state and returns it.
  std::optional<BridgeStatus> wait_state(const std::string& state,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<BridgeStatus> statuses_;
};

}  // namespace mero::usb::test_support
