// Where the USB/IP host's answers go: whole messages, handed over from any thread, written in
// the order they were handed over. The stream writer sends them on a thread of its own, so that
// a completing transfer never waits for the network; tests and fuzzing keep them in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace mero::usb::usbip {

class UsbipReplySink {
 public:
  virtual ~UsbipReplySink() = default;
  // Takes one whole message; never blocks for long (callers may hold their own lock).
  virtual void send(std::vector<uint8_t> message) = 0;
  // Waits up to wait until fewer than limit bytes are still to be written; false if not.
  virtual bool wait_below(std::size_t limit, std::chrono::milliseconds wait) {
    (void)limit;
    (void)wait;
    return true;
  }
  // True once a write has failed: nothing more reaches the peer.
  virtual bool broken() const { return false; }
};

class UsbipStreamWriter final : public UsbipReplySink {
 public:
  // Writes to stream (a second handle of the connection), counting what it wrote into tx. When a
  // write fails, the connection is shut down both ways, so its reader sees the end as well.
  UsbipStreamWriter(net::TcpStream stream, std::atomic<uint64_t>& tx);
  // Writes what is still queued (unless the connection is broken), then ends the thread.
  ~UsbipStreamWriter() override;
  UsbipStreamWriter(const UsbipStreamWriter&) = delete;
  UsbipStreamWriter& operator=(const UsbipStreamWriter&) = delete;

  void send(std::vector<uint8_t> message) override;
  bool wait_below(std::size_t limit, std::chrono::milliseconds wait) override;
  bool broken() const override { return broken_.load(); }
  // Waits until everything handed over so far has been written (or the connection broke).
  void flush();

 private:
  void run();

  net::TcpStream stream_;
  std::atomic<uint64_t>& tx_;
  std::atomic<bool> broken_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// Keeps every message in memory (tests, fuzzing).
class UsbipMemorySink final : public UsbipReplySink {
 public:
  void send(std::vector<uint8_t> message) override {
    std::lock_guard lock(lock_);
    bytes_ += message.size();
    messages_.push_back(std::move(message));
  }
  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard lock(lock_);
    auto out = std::move(messages_);
    messages_.clear();
    return out;
  }
  uint64_t bytes() const {
    std::lock_guard lock(lock_);
    return bytes_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::vector<uint8_t>> messages_;
  uint64_t bytes_ = 0;
};

}  // namespace mero::usb::usbip
