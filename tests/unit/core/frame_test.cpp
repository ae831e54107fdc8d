#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/frame_reader.h"
#include "protocol/server_writer.h"

namespace mero {
namespace {

std::vector<uint8_t> be32(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

struct Pipe {
  net::TcpStream agent;  // the side the reader reads
  net::TcpStream server;
  Pipe() {
    auto p = net::stream_pair();
    EXPECT_TRUE(p.ok());
    agent = std::move(p->first);
    server = std::move(p->second);
  }
  void send(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(server.write_all(bytes).ok()); }
  void send(std::string_view text) { ASSERT_TRUE(server.write_all(text).ok()); }
};

std::vector<uint8_t> read_exact(net::TcpStream& s, std::size_t n) {
  std::vector<uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = s.read_some(std::span<uint8_t>(out.data() + got, n - got));
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

TEST(FrameReader, ReadsPayloadsAndReportsCloseBetweenFrames) {
  Pipe p;
  auto frame = be32(15);
  const std::string json = R"({"cmd":"ping"} )";
  frame.insert(frame.end(), json.begin(), json.end());
  p.send(frame);
  p.server.shutdown(net::TcpStream::Shutdown::Write);

  CommandFrameReader reader;
  auto first = reader.read(p.agent);
  ASSERT_TRUE(first.ok());
  const auto& payload = std::get<FramePayload>(*first);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), json);

  auto second = reader.read(p.agent);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(std::holds_alternative<Closed>(*second));
}

TEST(FrameReader, LengthLimits) {
  struct Case {
    uint32_t length;
    bool accepted;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{MAX_COMMAND_FRAME, true},
                       Case{MAX_COMMAND_FRAME + 1, false}, Case{0xFFFFFFFF, false}}) {
    SCOPED_TRACE(c.length);
    Pipe p;
    std::thread writer([&] {
      auto bytes = be32(c.length);
      if (c.accepted) bytes.resize(4 + c.length, 'x');
      (void)p.server.write_all(bytes);
    });
    CommandFrameReader reader;
    auto r = reader.read(p.agent);
    writer.join();
    if (c.accepted) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(std::get<FramePayload>(*r).size(), c.length);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, net::IoKind::InvalidData);
      EXPECT_EQ(r.error().message, "Invalid message length: " + std::to_string(c.length));
    }
  }
}

TEST(FrameReader, EndInsideLengthIsClosedButEndInsidePayloadIsAnError) {
  {
    Pipe p;
    p.send(std::vector<uint8_t>{0, 0});
    p.server.close();
    CommandFrameReader reader;
    auto r = reader.read(p.agent);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(std::holds_alternative<Closed>(*r));
  }
  {
    Pipe p;
    auto bytes = be32(10);
    bytes.push_back('{');
    p.send(bytes);
    p.server.close();
    CommandFrameReader reader;
    auto r = reader.read(p.agent);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, net::IoKind::UnexpectedEof);
    EXPECT_EQ(r.error().message, "failed to fill whole buffer");
  }
}

TEST(FrameReader, TimeoutInsideAFrameKeepsTheStreamInStep) {
  Pipe p;
  ASSERT_TRUE(p.agent.set_read_timeout(std::chrono::milliseconds(50)).ok());
  CommandFrameReader reader;

  // Nothing sent: a time-out between frames.
  auto idle = reader.read(p.agent);
  ASSERT_FALSE(idle.ok());
  EXPECT_TRUE(idle.error().kind == net::IoKind::WouldBlock || idle.error().kind == net::IoKind::TimedOut);
  EXPECT_FALSE(reader.in_frame());

  // Half the length prefix, a time-out, the rest of the prefix and half the payload, a
  // time-out, then the rest: one whole frame, and the next frame reads cleanly.
  const std::string first = R"({"cmd":"ping"})";
  const std::string second = R"({"cmd":"stop"})";
  auto frame = be32(static_cast<uint32_t>(first.size()));
  p.send(std::vector<uint8_t>(frame.begin(), frame.begin() + 2));
  EXPECT_FALSE(reader.read(p.agent).ok());
  EXPECT_TRUE(reader.in_frame());
  p.send(std::vector<uint8_t>(frame.begin() + 2, frame.end()));
  p.send(first.substr(0, 5));
  EXPECT_FALSE(reader.read(p.agent).ok());
  p.send(first.substr(5));
  auto whole = be32(static_cast<uint32_t>(second.size()));
  whole.insert(whole.end(), second.begin(), second.end());
  p.send(whole);

  auto r1 = reader.read(p.agent);
  ASSERT_TRUE(r1.ok());
  const auto& a = std::get<FramePayload>(*r1);
  EXPECT_EQ(std::string(a.begin(), a.end()), first);
  auto r2 = reader.read(p.agent);
  ASSERT_TRUE(r2.ok());
  const auto& b = std::get<FramePayload>(*r2);
  EXPECT_EQ(std::string(b.begin(), b.end()), second);
}

TEST(ServerWriter, FrameLayoutOnTheWire) {
  Pipe p;
  auto writer = make_server_writer(p.agent);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(send_json_text(**writer, R"({"pong":"here","detail":""})").ok());
  const std::vector<uint8_t> stream_unit = {0x00, 0x00, 0x00, 0x01, 0x67};
  ASSERT_TRUE(send_binary(**writer, stream_unit).ok());

  auto bytes = read_exact(p.server, 5 + 27 + 5 + 5);
  const std::vector<uint8_t> json_header = {0, 0, 0, 0, 27};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5), json_header);
  EXPECT_EQ(std::string(bytes.begin() + 5, bytes.begin() + 32), R"({"pong":"here","detail":""})");
  const std::vector<uint8_t> binary_frame = {1, 0, 0, 0, 5, 0x00, 0x00, 0x00, 0x01, 0x67};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32, bytes.end()), binary_frame);
}

TEST(ServerWriter, AServerThatStopsReadingIsGivenUp) {
  Pipe p;
  configure_server_socket(p.agent, SERVER_READ_TIMEOUT, std::chrono::milliseconds(100));
  auto writer = make_server_writer(p.agent);
  ASSERT_TRUE(writer.ok());
  // The server reads nothing: the socket buffers fill and the write gives up instead of waiting.
  const std::vector<uint8_t> big(64u << 20, 'x');
  const auto first = send_binary(**writer, big);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().kind == net::IoKind::TimedOut || first.error().kind == net::IoKind::WouldBlock)
      << first.error().message;
  // Later frames (a bridge's last status during stop_all, say) fail at once without writing.
  const auto later = send_json_text(**writer, R"({"usbStatus":{}})");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message, "the server connection was given up");
  // The session's reader sees the end of the connection and the agent dials again.
  CommandFrameReader reader;
  const auto end = reader.read(p.agent);
  ASSERT_TRUE(end.ok()) << end.error().message;
  EXPECT_TRUE(std::holds_alternative<Closed>(*end));
}

TEST(ServerWriter, FramesFromSeveralThreadsNeverInterleave) {
  Pipe p;
  auto writer = make_server_writer(p.agent);
  ASSERT_TRUE(writer.ok());
  constexpr int FRAMES = 50;
  constexpr std::size_t BIG = 256 * 1024;  // far more than one socket buffer
  std::vector<uint8_t> a(BIG, 'a'), b(BIG, 'b');

  std::thread reader_thread;
  std::vector<uint8_t> received;
  reader_thread = std::thread([&] { received = read_exact(p.server, 2 * FRAMES * (5 + BIG)); });
  std::thread t1([&] {
    for (int i = 0; i < FRAMES; ++i) ASSERT_TRUE(send_binary(**writer, a).ok());
  });
  std::thread t2([&] {
    for (int i = 0; i < FRAMES; ++i) ASSERT_TRUE(send_binary(**writer, b).ok());
  });
  t1.join();
  t2.join();
  reader_thread.join();

  ASSERT_EQ(received.size(), 2 * FRAMES * (5 + BIG));
  int seen_a = 0, seen_b = 0;
  for (std::size_t off = 0; off < received.size(); off += 5 + BIG) {
    ASSERT_EQ(received[off], 1);
    const uint32_t n = (uint32_t(received[off + 1]) << 24) | (uint32_t(received[off + 2]) << 16) |
                       (uint32_t(received[off + 3]) << 8) | received[off + 4];
    ASSERT_EQ(n, BIG);
    const uint8_t fill = received[off + 5];
    ASSERT_TRUE(fill == 'a' || fill == 'b');
    for (std::size_t i = 0; i < BIG; ++i) ASSERT_EQ(received[off + 5 + i], fill) << "interleaved at frame offset " << off;
    (fill == 'a' ? seen_a : seen_b)++;
  }
  EXPECT_EQ(seen_a, FRAMES);
  EXPECT_EQ(seen_b, FRAMES);
}

}  // namespace
}  // namespace mero
