// The hub link against the stand-in hub (tools/hub) on loopback, with a made-up screen: hello,
// pong, pictures, refused commands, silence and the hub's close.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "hub_server.h"
#include "local/hub_link.h"
#include "platform/net.h"
#include "support/log_capture.h"

namespace mero::local {
namespace {

using namespace std::chrono_literals;
using hub::HubEvent;
constexpr uint32_t LOOPBACK = 0x7F000001;

HelloMessage test_hello() { return hub_hello("POS-7", "0b9f6f0c-5d1e-4c1e-9d77-3c2f1e0a9b11", "192.168.1.7", 1920, 1080); }

// NAL unit types of an Annex B byte stream, in order.
std::vector<int> nal_types(const std::vector<uint8_t>& bytes) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      out.push_back(bytes[i + 3] & 0x1F);
      i += 2;
    }
  }
  return out;
}

bool is_idr(const std::vector<uint8_t>& picture) {
  const auto types = nal_types(picture);
  return std::find(types.begin(), types.end(), 5) != types.end();
}

class HubLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub::HubServerOptions o;
    o.port = 0;
    std::string error;
    hub_ = hub::HubServer::start(o, error);
    ASSERT_TRUE(hub_) << error;
    options_.port = hub_->port();
    // A screen whose picture changes every capture, so that every cycle sends one.
    options_.stream.capture = [this](ScreenFrame& frame) -> Status {
      frame.width = 320;
      frame.height = 240;
      frame.pixels.assign(320 * 240 * 4, 0);
      const uint8_t shade = static_cast<uint8_t>(++captures_ * 9);
      for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
        frame.pixels[i] = shade;
        frame.pixels[i + 1] = static_cast<uint8_t>(i / 4 % 251);
      }
      return {};
    };
    options_.stream.spawn = [this](std::function<void()> body) {
      ++streams_started_;
      stream_threads_.emplace_back([this, body = std::move(body)] {
        body();
        ++streams_ended_;
      });
    };
  }

  void TearDown() override {
    if (link_.valid()) link_.wait();
    for (auto& t : stream_threads_) t.join();
  }

  void start_link() {
    link_ = std::async(std::launch::async, [this] { return run_hub_link(LOOPBACK, hello_, options_); });
  }

  // Connects and reads the hello; gives the header names of the upgrade request.
  std::string connect() {
    start_link();
    const auto connected = hub_->next_event(5s);
    EXPECT_TRUE(connected && connected->kind == HubEvent::Kind::Connected);
    const auto hello = hub_->next_event(5s);
    EXPECT_TRUE(hello && hello->kind == HubEvent::Kind::Text);
    if (hello) {
      EXPECT_EQ(hello->text, hello_json(hello_));
    }
    return connected ? connected->text : "";
  }

  Status link_result(std::chrono::milliseconds within = 5s) {
    EXPECT_EQ(link_.wait_for(within), std::future_status::ready);
    return link_.get();
  }

  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds within = 5s) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  HelloMessage hello_ = test_hello();
  std::unique_ptr<hub::HubServer> hub_;
  HubLinkOptions options_;
  std::future<Status> link_;
  std::atomic<int> captures_{0}, streams_started_{0}, streams_ended_{0};
  std::vector<std::thread> stream_threads_;
};

TEST_F(HubLinkTest, HelloWithStandardHeadersOnlyAndExactPong) {
  test::LogCapture log("trace");
  const std::string headers = connect();
  EXPECT_EQ(headers, "Host, Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version");
  EXPECT_EQ(hello_json(hello_).find(R"("canTouch":false,"canInstall":false,"canStream":true,"canScan":false)") !=
                std::string::npos,
            true);

  hub_->send_text(R"({"cmd":"ping","extra":1})");
  const auto pong = hub_->next_event(HubEvent::Kind::Text, 5s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->text, R"({"detail":"hub link","pong":"here"})");

  // Not commands, and binary messages: ignored without a word, and the link goes on.
  for (const char* junk : {"not json", R"({"cmd":"Ping"})", "{}", R"({"cmd":"unknown"})", R"({"cmd":"ping"} x)"}) {
    hub_->send_text(junk);
  }
  hub_->send_binary(R"({"cmd":"ping"})");
  hub_->send_binary(std::string(100000, '\xFF'));
  hub_->send_text(R"({"cmd":"ping"})");
  const auto second = hub_->next_event(5s);
  ASSERT_TRUE(second && second->kind == HubEvent::Kind::Text);
  EXPECT_EQ(second->text, HUB_PONG);
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();

  hub_->close_link();
  EXPECT_TRUE(link_result().ok());
}

TEST_F(HubLinkTest, OtherCommandsAreRefusedWithALogLine) {
  test::LogCapture log("info");
  connect();
  hub_->send_text(R"({"cmd":"tap","x":1,"y":2})");
  hub_->send_text(R"({"cmd":"type","text":"secret"})");
  hub_->send_text(R"({"cmd":"update","url":"https://example.invalid/a.exe"})");
  hub_->send_text(R"({"cmd":"ping"})");
  ASSERT_TRUE(hub_->next_event(HubEvent::Kind::Text, 5s));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Hub link is for watching only; ignored tap (x 1, y 2, button none)",
                                "Hub link is for watching only; ignored type (text of 6 bytes)",
                                "Hub link is for watching only; ignored update (url \"https://example.invalid/a.exe\")",
                            }));
  EXPECT_EQ(streams_started_, 0);
  hub_->close_link();
  EXPECT_TRUE(link_result().ok());
}

TEST_F(HubLinkTest, StartStreamsPicturesAndASecondStartOnlyAsksForAKeyFrame) {
  test::LogCapture log("info");
  connect();
  hub_->send_text(R"({"cmd":"start"})");
  std::vector<std::vector<uint8_t>> pictures;
  for (int i = 0; i < 4; ++i) {
    const auto picture = hub_->next_event(HubEvent::Kind::Binary, 5s);
    ASSERT_TRUE(picture);
    pictures.push_back(picture->bytes);
  }
  EXPECT_TRUE(log.contains("Hub viewer watching: stream at width 1280 (2000000 bps)"));
  for (const auto& p : pictures) ASSERT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_TRUE(is_idr(pictures[0]));
  EXPECT_FALSE(is_idr(pictures[3]));

  hub_->send_text(R"({"cmd":"start","width":4000,"bitrate":100,"codec":"jpeg"})");
  bool idr_again = false;
  for (int i = 0; i < 10 && !idr_again; ++i) {
    const auto picture = hub_->next_event(HubEvent::Kind::Binary, 5s);
    ASSERT_TRUE(picture);
    ASSERT_NE(picture->bytes[0], 0xFF);  // still H.264: the running stream keeps its settings
    idr_again = is_idr(picture->bytes);
  }
  EXPECT_TRUE(idr_again);
  EXPECT_TRUE(log.contains("Hub viewer watching: stream at width 1920 (500000 bps)"));
  EXPECT_EQ(streams_started_, 1);

  // "stop", then a JPEG stream on a new thread.
  hub_->send_text(R"({"cmd":"stop"})");
  ASSERT_TRUE(wait_for([&] { return streams_ended_ == 1; }));
  EXPECT_TRUE(log.contains("Hub viewers gone: stream stopped"));
  hub_->send_text(R"({"cmd":"start","codec":"jpeg","width":320})");
  for (;;) {  // pictures of the old stream may still be on their way
    const auto picture = hub_->next_event(HubEvent::Kind::Binary, 5s);
    ASSERT_TRUE(picture);
    if (picture->bytes[0] == 0xFF && picture->bytes[1] == 0xD8) break;
  }
  EXPECT_EQ(streams_started_, 2);

  // The hub closes the link while the stream runs: a normal end, and the stream thread stops.
  hub_->close_link();
  EXPECT_TRUE(link_result().ok());
  EXPECT_TRUE(wait_for([&] { return streams_ended_ == 2; }, 2s));
}

TEST_F(HubLinkTest, SilenceEndsTheLinkButPingsKeepItUp) {
  options_.read_timeout = 400ms;
  connect();
  for (int i = 0; i < 6; ++i) {  // 900 ms of WebSocket pings only
    hub_->send_ping();
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(link_.wait_for(0ms), std::future_status::timeout);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(hub_->next_event(HubEvent::Kind::Pong, 1s)) << i;  // each ping answered
  const auto t0 = std::chrono::steady_clock::now();
  const Status ended = link_result(3s);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), "no message from the hub for 400 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  const auto closed = hub_->next_event(HubEvent::Kind::Closed, 2s);
  EXPECT_TRUE(closed);
}

TEST_F(HubLinkTest, ConnectAndHandshakeFailuresAreErrors) {
  {
    // Nothing listens: the connection error.
    net::SocketAddr free_port;
    {
      auto l = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
      ASSERT_TRUE(l.ok());
      free_port = *l->local_addr();
    }
    options_.port = free_port.port();
    const Status s = run_hub_link(LOOPBACK, hello_, options_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), fmt::format("could not connect to 127.0.0.1:{}: Connection refused", free_port.port()));
  }
  {
    // Accepts and never answers the upgrade: the handshake limit ends it.
    auto l = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(l.ok());
    options_.port = l->local_addr()->port();
    options_.handshake_timeout = 300ms;
    const auto t0 = std::chrono::steady_clock::now();
    const Status s = run_hub_link(LOOPBACK, hello_, options_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), fmt::format("WebSocket handshake with 127.0.0.1:{} timed out after 300 ms", options_.port));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  for (const std::string& answer :
       {std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),  // a plain web server
        // An upgrade whose Sec-WebSocket-Accept does not belong to the agent's key.
        std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")}) {
    auto l = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
    ASSERT_TRUE(l.ok());
    options_.port = l->local_addr()->port();
    std::thread web([&] {
      auto s = l->accept_for(5000ms);
      if (!s) return;
      std::array<uint8_t, 4096> buffer{};
      (void)s->read_some(buffer);
      (void)s->write_all(answer);
      std::this_thread::sleep_for(100ms);
    });
    const Status s = run_hub_link(LOOPBACK, hello_, options_);
    web.join();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("WebSocket handshake failed: ", 0), 0u) << s.error();
  }
}

TEST_F(HubLinkTest, AHubThatKeepsTheConnectionAfterItsCloseDoesNotHoldTheLink) {
  // A hub that sends its close message, reads the agent's answer and then keeps the TCP
  // connection open: the link ends normally after close_timeout instead of the read time-out.
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  options_.port = acceptor.local_endpoint().port();
  options_.read_timeout = 60s;
  options_.close_timeout = 200ms;
  std::promise<std::vector<uint8_t>> answer;
  std::thread hub([&] {
    boost::system::error_code ec;
    websocket::stream<tcp::socket> ws(io);
    acceptor.accept(ws.next_layer(), ec);
    if (!ec) ws.accept(ec);
    beast::flat_buffer hello;
    if (!ec) ws.read(hello, ec);
    // A server frame is unmasked: close, status 1000.
    const uint8_t close_frame[] = {0x88, 0x02, 0x03, 0xE8};
    if (!ec) boost::asio::write(ws.next_layer(), boost::asio::buffer(close_frame), ec);
    std::vector<uint8_t> got(64);
    std::size_t n = 0;
    if (!ec) n = ws.next_layer().read_some(boost::asio::buffer(got), ec);
    got.resize(n);
    answer.set_value(got);
    // The connection stays open until the agent ends it.
    std::array<char, 64> rest{};
    while (!ec) ws.next_layer().read_some(boost::asio::buffer(rest), ec);
  });
  start_link();
  const Status ended = link_result(10s);
  hub.join();
  EXPECT_TRUE(ended.ok()) << ended.error();
  // The agent answered the close (a masked close frame) before it let go.
  auto fut = answer.get_future();
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  const auto frame = fut.get();
  ASSERT_GE(frame.size(), 2u);
  EXPECT_EQ(frame[0], 0x88);
  EXPECT_EQ(frame[1] & 0x80, 0x80);
}

}  // namespace
}  // namespace mero::local
