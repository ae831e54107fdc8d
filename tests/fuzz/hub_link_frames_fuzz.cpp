// Plays the shop hub on the agent's hub link: a real WebSocket upgrade on loopback, the agent's
// hello, then the input as raw server frames (any opcodes, lengths, fragments, control frames,
// close codes, bad UTF-8), then the end of the hub's side. The link must end on its own when it
// sees that end, not by one of its time limits; what it sent meanwhile must be well-formed client
// frames: the hello first, then only whole pongs, whole stream pictures (a "start" runs a stream
// on a stand-in screen and encoder), answers to pings and at most one close, nothing after it;
// and nothing may crash, hang or leak.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "local/hub_link.h"
#include "logging/logger.h"
#include "platform/net.h"

namespace {

using namespace std::chrono_literals;
using namespace mero;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
constexpr uint32_t LOOPBACK = 0x7F000001;

// Formats every line the link logs (the refused commands are rendered from hub input) and keeps
// none of them.
class DiscardSink : public log::LogSink {
 public:
  void write_line(std::string_view) override {}
};

// Takes the agent's upgrade through the WebSocket library's own server side (which checks the
// request and answers with the matching Sec-WebSocket-Accept) and hands the bare connection back.
net::TcpStream accept_upgrade(const net::TcpStream& conn) {
  asio::io_context io(1);
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(asio::ip::tcp::v4(), ::dup(static_cast<int>(conn.native_handle())), ec);
  if (ec) __builtin_trap();
  websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
  ws.accept(ec);
  if (ec) __builtin_trap();  // the agent's upgrade request is always a valid one
  return net::TcpStream::from_native(ws.next_layer().release());
}

// Writes the input and reads what the agent sends at the same time (so neither side's buffers
// can fill up and stall the other), ends its writing side after the input, and returns once the
// agent has ended the connection.
std::vector<uint8_t> exchange(int fd, std::span<const uint8_t> input) {
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) __builtin_trap();
  std::vector<uint8_t> from_agent;
  std::size_t written = 0;
  bool writing = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    // Far beyond every limit the link has: a connection still open now is a hang.
    if (::poll(&p, 1, 60000) == 0) __builtin_trap();
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::shutdown(fd, SHUT_WR);  // all written, or the agent has gone
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      uint8_t chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) from_agent.insert(from_agent.end(), chunk, chunk + n);
    }
  }
  return from_agent;
}

// The hub's side of one link at a time, on a thread that lives as long as the fuzzer.
class Hub {
 public:
  explicit Hub(net::TcpListener& listener) : listener_(listener), thread_([this] { serve(); }) {}

  // What to send on the next connection.
  void expect(std::span<const uint8_t> input) {
    std::lock_guard lock(m_);
    input_ = input;
    done_ = false;
    pending_ = true;
    changed_.notify_all();
  }
  // Once that connection has ended: what the agent sent on it after the upgrade.
  std::vector<uint8_t> finished() {
    std::unique_lock lock(m_);
    changed_.wait(lock, [this] { return done_; });
    return std::move(from_agent_);
  }

 private:
  void serve() {
    for (;;) {
      std::span<const uint8_t> input;
      {
        std::unique_lock lock(m_);
        changed_.wait(lock, [this] { return pending_; });
        pending_ = false;
        input = input_;
      }
      auto conn = listener_.accept_for(60s);
      if (!conn) __builtin_trap();
      const net::TcpStream link = accept_upgrade(*conn);
      std::vector<uint8_t> from_agent = exchange(static_cast<int>(link.native_handle()), input);
      std::lock_guard lock(m_);
      from_agent_ = std::move(from_agent);
      done_ = true;
      changed_.notify_all();
    }
  }

  net::TcpListener& listener_;
  std::mutex m_;
  std::condition_variable changed_;
  std::span<const uint8_t> input_;
  bool pending_ = false;
  bool done_ = false;
  std::vector<uint8_t> from_agent_;
  std::thread thread_;
};

// A started stream sends small pictures as fast as the link takes them, alongside the replies
// to the hub's frames: a changing 16 × 16 screen, an H.264 encoder that gives the same few
// bytes for every picture (JPEG streams use the real encoder), and a clock that never sleeps.
constexpr std::array<uint8_t, 8> FAKE_PICTURE = {0, 0, 0, 1, 0x65, 'f', 'z', 0};

class FakeEncoder final : public VideoEncoder {
 public:
  FakeEncoder(uint32_t width, uint32_t height) : width_(width), height_(height) {}
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  Result<std::span<const uint8_t>> encode(std::span<const uint8_t>, bool, RowSpan) override {
    return std::span<const uint8_t>(FAKE_PICTURE);
  }

 private:
  uint32_t width_, height_;
};

class NoWaitClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  int64_t unix_seconds() override { return 1'700'000'000; }
  void sleep_for(std::chrono::milliseconds) override { std::this_thread::yield(); }
};

struct Setup {
  Setup() {
    log::LoggerSetup logger;
    logger.filter = log::LogFilter::parse("info", [](const std::string&) {});
    logger.sink = std::make_unique<DiscardSink>();
    log::install(std::move(logger));
    if (!listener) __builtin_trap();
    hub = std::make_unique<Hub>(*listener);
    options.port = listener->local_addr()->port();
    // The hub always ends its side, so none of these limits may be what ends a run (checked
    // after each). They are longer than the fuzzer's own limit for one input (-timeout=10 in
    // scripts/fuzz.sh), so a link waiting on one shows as a hang, while a machine so busy that a
    // loopback handshake takes seconds cannot make a false finding.
    options.connect_timeout = 30s;
    options.handshake_timeout = 30s;
    options.read_timeout = 30s;
    options.send_timeout = 30s;
    // Called on the link's thread, which is the fuzzer's; joined after each run.
    options.stream.spawn = [this](std::function<void()> body) { streams.emplace_back(std::move(body)); };
    options.stream.clock = &clock;
    options.stream.capture = [shade = uint8_t{0}](ScreenFrame& frame) mutable -> Status {
      frame.width = 16;
      frame.height = 16;
      frame.pixels.assign(16 * 16 * 4, ++shade);
      return {};
    };
    options.stream.make_h264 = [](uint32_t w, uint32_t h, uint32_t) -> Result<std::unique_ptr<VideoEncoder>> {
      return std::unique_ptr<VideoEncoder>(std::make_unique<FakeEncoder>(w, h));
    };
  }
  net::IoResult<net::TcpListener> listener = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  std::unique_ptr<Hub> hub;
  NoWaitClock clock;
  std::vector<std::thread> streams;
  local::HubLinkOptions options;
  HelloMessage hello = hub_hello("POS-7", "0b9f6f0c-5d1e-4c1e-9d77-3c2f1e0a9b11", "127.0.0.1", 1920, 1080);
};

struct AgentMessage {
  uint8_t opcode = 0;
  std::vector<uint8_t> payload;
};

// Splits what the agent sent after the upgrade into its messages (data messages joined from
// their fragments, control frames as they come), unmasked. The frame the link's end cut short
// is left out. Anything a client must not send is a finding: an unmasked frame, reserved bits,
// an unknown opcode, a fragmented or long control frame, a stray continuation, a frame after
// its close.
std::vector<AgentMessage> agent_messages(std::span<const uint8_t> bytes) {
  std::vector<AgentMessage> messages;
  std::optional<AgentMessage> partial;  // a data message whose last fragment is still to come
  bool closed = false;
  std::size_t at = 0;
  while (bytes.size() - at >= 2) {
    const uint8_t b0 = bytes[at], b1 = bytes[at + 1];
    const bool fin = (b0 & 0x80) != 0;
    const uint8_t opcode = b0 & 0x0F;
    if (closed || (b0 & 0x70) != 0 || (b1 & 0x80) == 0) __builtin_trap();
    if (opcode > 0x2 && opcode != 0x8 && opcode != 0x9 && opcode != 0xA) __builtin_trap();
    uint64_t length = b1 & 0x7F;
    std::size_t header = 2;
    if (opcode >= 0x8 && (!fin || length > 125)) __builtin_trap();
    if (length == 126 || length == 127) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (bytes.size() - at < 2 + extra) break;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | bytes[at + 2 + i];
      header += extra;
    }
    header += 4;
    if (bytes.size() - at < header || bytes.size() - at - header < length) break;
    const uint8_t* mask = &bytes[at + header - 4];
    std::vector<uint8_t> payload(bytes.begin() + static_cast<std::ptrdiff_t>(at + header),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + header + length));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    at += header + static_cast<std::size_t>(length);

    if (opcode >= 0x8) {
      closed = opcode == 0x8;
      messages.push_back({opcode, std::move(payload)});
      continue;
    }
    if ((opcode == 0x0) != partial.has_value()) __builtin_trap();
    if (!partial) partial = AgentMessage{opcode, {}};
    partial->payload.insert(partial->payload.end(), payload.begin(), payload.end());
    if (fin) {
      messages.push_back(std::move(*partial));
      partial.reset();
    }
  }
  return messages;
}

bool is_fake_picture(const std::vector<uint8_t>& m) { return std::equal(m.begin(), m.end(), FAKE_PICTURE.begin(), FAKE_PICTURE.end()); }
bool is_jpeg(const std::vector<uint8_t>& m) {
  return m.size() >= 4 && m[0] == 0xFF && m[1] == 0xD8 && m[m.size() - 2] == 0xFF && m[m.size() - 1] == 0xD9;
}

// The hello first, then only whole pongs, whole pictures, pings' answers and the close.
void check_agent_messages(const std::vector<AgentMessage>& messages, const std::string& hello) {
  if (messages.empty() || messages[0].opcode != 0x1) __builtin_trap();
  if (std::string(messages[0].payload.begin(), messages[0].payload.end()) != hello) __builtin_trap();
  for (std::size_t i = 1; i < messages.size(); ++i) {
    const AgentMessage& m = messages[i];
    switch (m.opcode) {
      case 0x1:
        if (std::string(m.payload.begin(), m.payload.end()) != local::HUB_PONG) __builtin_trap();
        break;
      case 0x2:
        if (!is_fake_picture(m.payload) && !is_jpeg(m.payload)) __builtin_trap();
        break;
      case 0x8:
        if (m.payload.size() == 1) __builtin_trap();
        break;
      case 0xA:
        break;
      default:
        __builtin_trap();  // the agent never pings the hub
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();  // one listener and one hub thread for the whole run
  setup->hub->expect(std::span<const uint8_t>(data, size));
  const Status ended = local::run_hub_link(LOOPBACK, setup->hello, setup->options);
  const std::vector<uint8_t> from_agent = setup->hub->finished();
  // The link has told its streams to stop and fails every picture still waiting to be sent.
  for (auto& t : setup->streams) t.join();
  setup->streams.clear();

  if (!ended.ok() && (ended.error().find("timed out") != std::string::npos ||
                      ended.error().rfind("no message from the hub", 0) == 0)) {
    __builtin_trap();  // the link missed the end of the hub's side
  }
  check_agent_messages(agent_messages(from_agent), hello_json(setup->hello));
  return 0;
}
