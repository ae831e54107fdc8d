// The USB/IP host's stream writer: answers handed over from several threads while the peer lags
// behind reach it whole and in order, and the memory it lends for URB data is clean.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "relay_test_support.h"
#include "mero_usb/usbip/usbip_reply_sink.h"

namespace mero::usb::usbip {
namespace {

using namespace std::chrono_literals;
using test_support::read_exactly;
using test_support::tcp_pair;

constexpr std::size_t MESSAGE_SIZE = 20 * 1024;  // above UsbipStreamWriter::SPARE_MIN_BYTES
constexpr int PER_THREAD = 150;                  // 3 MB per thread: far more than the socket buffers hold

// Message i of thread t: its number in the first 4 bytes, then bytes that depend on both.
uint8_t body_byte(int thread, int index, std::size_t at) { return static_cast<uint8_t>(thread * 31 + index * 7 + at); }

TEST(UsbipStreamWriter, AnswersFromSeveralThreadsArriveWholeAndInOrderWhileThePeerLags) {
  auto [ours, peer] = tcp_pair();
  std::atomic<uint64_t> tx{0};
  std::atomic<bool> dirty_buffer{false};
  {
    UsbipStreamWriter writer(std::move(ours), tx);
    // One sender hands over small answers too (a RET_SUBMIT without data), which are not kept.
    const auto sender = [&](int thread) {
      for (int i = 0; i < PER_THREAD; ++i) {
        const std::size_t size = (thread == 1 && i % 3 == 0) ? 48 : MESSAGE_SIZE;
        std::vector<uint8_t> message = writer.buffer(size);
        if (message.size() != size ||
            std::any_of(message.begin(), message.end(), [](uint8_t b) { return b != 0; })) {
          dirty_buffer = true;
        }
        message[0] = static_cast<uint8_t>(thread);
        message[1] = static_cast<uint8_t>(i);
        message[2] = static_cast<uint8_t>(size >> 8);
        message[3] = static_cast<uint8_t>(size);
        for (std::size_t at = 4; at < size; ++at) message[at] = body_byte(thread, i, at);
        writer.send(std::move(message));
        // OUT data given back after its transfer is lent out again.
        if (i % 10 == 0) writer.give_back(std::vector<uint8_t>(MESSAGE_SIZE, 0xEE));
      }
    };
    std::thread first(sender, 0);
    std::thread second(sender, 1);
    std::this_thread::sleep_for(100ms);  // the socket buffers fill; the rest waits in the queue

    ASSERT_TRUE(peer.set_read_timeout(5s));
    int next[2] = {0, 0};
    for (int n = 0; n < 2 * PER_THREAD; ++n) {
      const std::string head = read_exactly(peer, 4);
      ASSERT_EQ(head.size(), 4u) << "message " << n;
      const int thread = static_cast<uint8_t>(head[0]);
      ASSERT_LT(thread, 2);
      const int index = static_cast<uint8_t>(head[1]);
      ASSERT_EQ(index, next[thread] % 256) << "thread " << thread << " out of order";
      const std::size_t size = (std::size_t{static_cast<uint8_t>(head[2])} << 8) | static_cast<uint8_t>(head[3]);
      ASSERT_TRUE(size == 48 || size == MESSAGE_SIZE);
      const std::string body = read_exactly(peer, size - 4);
      ASSERT_EQ(body.size(), size - 4);
      for (std::size_t at = 4; at < size; ++at) {
        ASSERT_EQ(static_cast<uint8_t>(body[at - 4]), body_byte(thread, next[thread], at))
            << "thread " << thread << " message " << next[thread] << " byte " << at;
      }
      ++next[thread];
    }
    first.join();
    second.join();
    writer.flush();
    EXPECT_FALSE(writer.broken());
  }
  EXPECT_FALSE(dirty_buffer.load());
  const uint64_t small = (PER_THREAD + 2) / 3;
  EXPECT_EQ(tx.load(), (2 * PER_THREAD - small) * MESSAGE_SIZE + small * 48);
}

TEST(UsbipStreamWriter, APeerThatLeavesBreaksTheWriterAndNothingWaitsForIt) {
  auto [ours, peer] = tcp_pair();
  std::atomic<uint64_t> tx{0};
  UsbipStreamWriter writer(std::move(ours), tx);
  peer.close();
  for (int i = 0; i < 200 && !writer.broken(); ++i) {
    writer.send(writer.buffer(MESSAGE_SIZE));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(writer.broken());
  EXPECT_TRUE(writer.wait_below(1, 0ms));  // a reader waiting for room is let go
  writer.flush();                          // returns
  writer.send(std::vector<uint8_t>(48));   // dropped
}

}  // namespace
}  // namespace mero::usb::usbip
