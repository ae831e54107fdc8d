// Where the USB/IP host's answers go: whole messages, handed over from any thread, written in
// the order they were handed over. The stream writer sends what the connection takes at once on
// the thread that hands a message over when nothing is waiting before it, and the rest on a
// thread of its own, so that a completing transfer never waits for the network; tests and
// fuzzing keep the messages in memory.
//
// The sink also lends the memory of URB data: a buffer for an IN transfer becomes its answer,
// and the writer keeps the memory of large answers it has written (and of OUT data given back)
// for the next URBs, so that a stream of large URBs does not take fresh pages from the system for
// every one of them.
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
  // size zero bytes, in memory kept from earlier messages where there is some.
  virtual std::vector<uint8_t> buffer(std::size_t size) { return std::vector<uint8_t>(size); }
  // Memory that is no longer needed (OUT data after its transfer), for later buffer() calls.
  virtual void give_back(std::vector<uint8_t> memory) { (void)memory; }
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
  std::vector<uint8_t> buffer(std::size_t size) override;
  void give_back(std::vector<uint8_t> memory) override;
  // Waits until everything handed over so far has been written (or the connection broke).
  void flush();

  // Memory kept for buffer(): pieces of at least SPARE_MIN_BYTES, at most MAX_SPARES of them
  // and MAX_SPARE_BYTES in all (enough for the URBs a busy client keeps in flight).
  static constexpr std::size_t SPARE_MIN_BYTES = 4096;
  static constexpr std::size_t MAX_SPARES = 32;
  static constexpr std::size_t MAX_SPARE_BYTES = 8u << 20;

 private:
  struct Queued {
    std::vector<uint8_t> message;
    std::size_t written = 0;  // already sent by the thread that handed it over
  };

  void run();
  void fail_connection();                        // lock held
  void keep_spare(std::vector<uint8_t> memory);  // lock held

  net::TcpStream stream_;
  std::atomic<uint64_t>& tx_;
  std::atomic<bool> broken_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool quit_ = false;
  std::vector<std::vector<uint8_t>> spares_;
  std::size_t spare_bytes_ = 0;
  std::jthread thread_;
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
