// The buffered reader over a relay connection: early bytes first, exact reads that survive
// read waits running out without losing a byte, and the end of the stream.
#include <gtest/gtest.h>

#include <thread>

#include "mero_usb/relay_client/stream_reader.h"
#include "mero_usb/usbip/usbip_stream_input.h"
#include "relay_test_support.h"

namespace mero::usb {
namespace {

using namespace std::chrono_literals;
using test_support::tcp_pair;

std::string text_of(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(StreamReader, EarlyBytesComeFirstThenTheStream) {
  auto [ours, theirs] = tcp_pair();
  StreamReader reader(RelayConnection{std::move(ours), {'a', 'b', 'c'}});
  ASSERT_TRUE(theirs.write_all(std::string_view("defgh")).ok());
  std::vector<uint8_t> two(2), four(4);
  ASSERT_TRUE(reader.read_exact(two).ok());
  EXPECT_EQ(text_of(two), "ab");
  ASSERT_TRUE(reader.read_exact(four).ok());  // one early byte, three from the stream
  EXPECT_EQ(text_of(four), "cdef");
  std::vector<uint8_t> rest(16);
  auto n = reader.read_some(rest);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(text_of(std::span(rest.data(), *n)), "gh");
}

TEST(StreamReader, AHeaderSplitAcrossReadWaitsIsKeptWhole) {
  // Small and large reads (the large one goes straight into the caller's memory).
  for (const std::size_t size : {std::size_t{8}, std::size_t{48}, std::size_t{100000}}) {
    auto [ours, theirs] = tcp_pair();
    StreamReader reader(std::move(ours));
    reader.set_read_wait(30ms);
    std::string sent(size, '\0');
    for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>('A' + i % 26);
    const std::size_t first = size / 3;
    ASSERT_TRUE(theirs.write_all(std::string_view(sent).substr(0, first)).ok());

    std::vector<uint8_t> out(size);
    auto r = reader.read_exact(out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, net::IoKind::TimedOut);
    EXPECT_EQ(reader.buffered(), first) << size;  // the part that came is kept

    ASSERT_TRUE(theirs.write_all(std::string_view(sent).substr(first)).ok());
    r = reader.read_exact(out);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(text_of(out), sent) << size;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(StreamReader, ReadsWaitWithoutLimitOnceTheReadWaitIsTakenOff) {
  auto [ours, theirs] = tcp_pair();
  StreamReader reader(std::move(ours));
  reader.set_read_wait(20ms);
  std::vector<uint8_t> out(4);
  auto r = reader.read_exact(out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, net::IoKind::TimedOut);

  reader.set_read_wait(std::nullopt);
  std::thread later([&theirs] {
    std::this_thread::sleep_for(100ms);  // well past the earlier wait
    (void)theirs.write_all(std::string_view("wxyz"));
  });
  r = reader.read_exact(out);
  later.join();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(text_of(out), "wxyz");
}

TEST(StreamReader, TheEndOfTheStreamBeforeAWholeReadIsAnError) {
  auto [ours, theirs] = tcp_pair();
  StreamReader reader(std::move(ours));
  ASSERT_TRUE(theirs.write_all(std::string_view("abc")).ok());
  theirs.shutdown(net::TcpStream::Shutdown::Write);
  std::vector<uint8_t> out(8);
  auto r = reader.read_exact(out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, net::IoKind::UnexpectedEof);
  std::vector<uint8_t> one(1);
  auto n = reader.read_some(one);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST(StreamReader, TakeBufferedHandsOverWhatWasReadAhead) {
  auto [ours, theirs] = tcp_pair();
  StreamReader reader(RelayConnection{std::move(ours), {'x'}});
  ASSERT_TRUE(theirs.write_all(std::string_view("12345")).ok());
  std::vector<uint8_t> two(2);
  ASSERT_TRUE(reader.read_exact(two).ok());  // reads ahead past these two bytes
  std::string rest = text_of(reader.take_buffered());
  // Whatever was not read ahead is still in the stream.
  ASSERT_TRUE(reader.stream().set_read_timeout(200ms).ok());
  std::vector<uint8_t> more(8);
  while (rest.size() < 4) {
    auto n = reader.stream().read_some(more);
    ASSERT_TRUE(n.ok() && *n > 0);
    rest += text_of(std::span(more.data(), *n));
  }
  EXPECT_EQ(text_of(two), "x1");
  EXPECT_EQ(rest, "2345");
}

// The USB/IP host's input: bytes taken early (while it looks whether a peer it does not read
// has left) come first, in order, across read waits that run out, and the end is noticed.
TEST(UsbipStreamInput, BytesTakenEarlyComeFirstAcrossWaits) {
  auto [ours, theirs] = tcp_pair();
  StreamReader reader(std::move(ours));
  reader.set_read_wait(20ms);
  usbip::StreamInput input(reader);
  std::string sent(130, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(theirs.write_all(std::string_view(sent).substr(0, 100)).ok());
  ASSERT_TRUE(reader.stream().wait_readable(2s));
  EXPECT_FALSE(input.ended_meanwhile());

  std::vector<uint8_t> piece(30), rest(100);
  ASSERT_EQ(input.read_exact(piece), usbip::UsbipInput::Read::Done);
  EXPECT_EQ(text_of(piece), sent.substr(0, 30));
  EXPECT_EQ(input.read_exact(rest), usbip::UsbipInput::Read::Wait);  // 70 early bytes, 30 to come
  ASSERT_TRUE(theirs.write_all(std::string_view(sent).substr(100)).ok());
  ASSERT_EQ(input.read_exact(rest), usbip::UsbipInput::Read::Done);
  EXPECT_EQ(text_of(rest), sent.substr(30));

  theirs.shutdown(net::TcpStream::Shutdown::Both);
  ASSERT_TRUE(reader.stream().wait_readable(2s));
  EXPECT_TRUE(input.ended_meanwhile());
}

}  // namespace
}  // namespace mero::usb
