// Running a host bridge on its own thread in tests, and waiting for its reports.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mero_usb/manager/bridge_context.h"
#include "relay_test_support.h"

namespace mero::usb::test_support {

UsbBindParams host_request(std::string bridge_id, std::string mode, uint16_t relay_port);

// A bridge worker on its own thread; stopped and joined when this goes.
class RunningBridge {
 public:
  RunningBridge(UsbBindParams params, StatusLog& log, std::function<void(const BridgeContext&)> worker,
                Clock* clock = nullptr);
  ~RunningBridge();
  RunningBridge(const RunningBridge&) = delete;
  RunningBridge& operator=(const RunningBridge&) = delete;

  const BridgeContext& context() const { return context_; }
  // Sets the stop flag and waits for the worker; true when it ended within limit.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool finished() const { return finished_->load(); }

 private:
  BridgeContext context_;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// A relay that answers every host at once with "OK\n" plus the given early bytes and hands the
// connection to the test.
class HandingRelay {
 public:
  explicit HandingRelay(std::string after_ok = "")
      : relay_([this, after_ok](net::TcpStream& s, const std::string&) {
          (void)s.write_all("OK\n" + after_ok);
          auto mine = s.try_clone();
          std::lock_guard lock(lock_);
          if (mine) connections_.push_back(std::move(mine).value());
          changed_.notify_all();
        }) {}

  uint16_t port() const { return relay_.port(); }
  const ScriptedRelay& scripted() const { return relay_; }

  // The next connection the bridge made.
  net::TcpStream next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(lock_);
    EXPECT_TRUE(changed_.wait_for(lock, limit, [&] { return !connections_.empty(); }));
    if (connections_.empty()) return {};
    net::TcpStream s = std::move(connections_.front());
    connections_.pop_front();
    return s;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<net::TcpStream> connections_;
  ScriptedRelay relay_;
};

// A local port with nothing listening on it.
uint16_t closed_port();

// The reports in this state so far.
std::vector<BridgeStatus> in_state(const StatusLog& log, const std::string& state);
// Waits until n reports in this state have come.
bool wait_count(const StatusLog& log, const std::string& state, std::size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
// Waits until the condition holds (polled every 10 ms).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace mero::usb::test_support
