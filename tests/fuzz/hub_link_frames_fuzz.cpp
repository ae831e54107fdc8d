// Plays the shop hub on the agent's hub link: a real WebSocket upgrade on loopback, the agent's
// hello, then the input as raw server frames (any opcodes, lengths, fragments, control frames,
// close codes, bad UTF-8), then the end of the hub's side. The link must end on its own when it
// sees that end, not by its silence limit; every frame it sent meanwhile must be a masked text
// (the hello and pongs), WebSocket pong or close frame, the hello first; and nothing may crash,
// hang or leak. Streams the hub starts never run here (a stand-in spawner drops them).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
    if (::poll(&p, 1, 20000) == 0) __builtin_trap();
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
      auto conn = listener_.accept_for(10s);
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

struct Setup {
  Setup() {
    log::LoggerSetup logger;
    logger.filter = log::LogFilter::parse("info", [](const std::string&) {});
    logger.sink = std::make_unique<DiscardSink>();
    log::install(std::move(logger));
    if (!listener) __builtin_trap();
    hub = std::make_unique<Hub>(*listener);
    options.port = listener->local_addr()->port();
    // The hub always ends its side, so none of these limits should ever be what ends a run;
    // they only keep a faulty run from holding the fuzzer for a minute.
    options.connect_timeout = 3000ms;
    options.handshake_timeout = 3000ms;
    options.read_timeout = 3000ms;
    options.send_timeout = 3000ms;
    options.stream.spawn = [](std::function<void()>) {};
    options.stream.capture = [](ScreenFrame&) -> Status { return fail("no screen here"); };
  }
  net::IoResult<net::TcpListener> listener = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  std::unique_ptr<Hub> hub;
  local::HubLinkOptions options;
  HelloMessage hello = hub_hello("POS-7", "0b9f6f0c-5d1e-4c1e-9d77-3c2f1e0a9b11", "127.0.0.1", 1920, 1080);
};

// Checks the frames the agent sent after the upgrade: whole frames up to the point where the
// link shut the connection, each masked, the first the hello (text), the rest text, pong or
// close.
void check_agent_frames(std::span<const uint8_t> bytes, std::size_t hello_size) {
  std::size_t at = 0;
  bool first = true;
  while (at < bytes.size()) {
    if (bytes.size() - at < 2) return;  // cut short by the link's end
    const uint8_t b0 = bytes[at], b1 = bytes[at + 1];
    const uint8_t opcode = b0 & 0x0F;
    if ((b0 & 0x80) == 0 || (b0 & 0x70) != 0 || (b1 & 0x80) == 0) __builtin_trap();
    if (opcode != 0x1 && opcode != 0x8 && opcode != 0xA) __builtin_trap();
    uint64_t length = b1 & 0x7F;
    std::size_t header = 2;
    if (length == 126 || length == 127) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (bytes.size() - at < 2 + extra) return;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | bytes[at + 2 + i];
      header += extra;
    }
    header += 4;
    if (first && (opcode != 0x1 || length != hello_size)) __builtin_trap();
    first = false;
    if (bytes.size() - at < header || bytes.size() - at - header < length) return;
    at += header + static_cast<std::size_t>(length);
  }
  if (first) __builtin_trap();  // not even the hello
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();  // one listener and one hub thread for the whole run
  setup->hub->expect(std::span<const uint8_t>(data, size));
  const Status ended = local::run_hub_link(LOOPBACK, setup->hello, setup->options);
  const std::vector<uint8_t> from_agent = setup->hub->finished();

  if (!ended.ok() && (ended.error().find("timed out") != std::string::npos ||
                      ended.error().rfind("no message from the hub", 0) == 0)) {
    __builtin_trap();  // the link missed the end of the hub's side
  }
  check_agent_frames(from_agent, hello_json(setup->hello).size());
  return 0;
}
