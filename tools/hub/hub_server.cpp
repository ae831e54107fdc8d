/*
 * Serves HTTP and one agent WebSocket on a thread of its own and hands what happens to callers on
 * other threads as a queue of events. Each accepted connection reads one request: an upgrade on
 * "/mero/agent" becomes the single AgentSession, "GET /health" gets the configured answer, and
 * anything else gets 404. Sessions and connections report through Impl::report into a
 * mutex-guarded deque that next_event waits on. Sends from callers are posted to the io thread,
 * where AgentSession runs them one at a time.
 */
#include "hub_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <thread>

namespace hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One agent on the WebSocket path; every operation runs on the server's io thread.
class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  using Report = std::function<void(HubEvent)>;
  AgentSession(tcp::socket socket, Report report) : ws_(std::move(socket)), report_(std::move(report)) {}

  void accept(http::request<http::string_body> request) {
    std::string names;
    for (const auto& field : request) {
      if (!names.empty()) names += ", ";
      names += std::string(field.name_string());
    }
    // A message over 64 MiB makes the read fail, which ends the link with a Closed event.
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.async_accept(request, [self = shared_from_this(), names](error_code ec) {
      if (ec) {
        // A failed handshake is reported as Closed, with no Connected before it.
        self->report_({HubEvent::Kind::Closed, "handshake failed: " + ec.message(), {}});
        return;
      }
      self->report_({HubEvent::Kind::Connected, names, {}});
      // The callback is stored inside ws_, which the session owns, so it holds a weak pointer: a
      // strong one would keep the session alive for good. Only pongs become events.
      self->ws_.control_callback([weak = std::weak_ptr<AgentSession>(self)](websocket::frame_type kind, beast::string_view) {
        if (auto me = weak.lock(); me && kind == websocket::frame_type::pong) me->report_({HubEvent::Kind::Pong, {}, {}});
      });
      self->read_next();
    });
  }

  // op: 't' text, 'b' binary, 'p' ping, 'c' close.
  void queue(char op, std::string text) {
    // Operations run in the order they were queued; pump starts the next one only when none is in
    // flight.
    ops_.push_back({op, std::move(text)});
    pump();
  }

  void drop() {
    error_code ignored;
    // Closing the socket makes the pending read fail, so this session reports Closed and its
    // handlers let go of it.
    ws_.next_layer().close(ignored);
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        // ended_ keeps pump from starting operations on a link that has ended; operations still
        // queued stay unsent.
        self->ended_ = true;
        self->report_({HubEvent::Kind::Closed, ec == websocket::error::closed ? "closed" : ec.message(), {}});
        return;
      }
      const auto data = self->buffer_.cdata();
      const auto* p = static_cast<const uint8_t*>(data.data());
      if (self->ws_.got_text()) {
        self->report_({HubEvent::Kind::Text, std::string(reinterpret_cast<const char*>(p), data.size()), {}});
      } else {
        self->report_({HubEvent::Kind::Binary, {}, std::vector<uint8_t>(p, p + data.size())});
      }
      self->buffer_.consume(self->buffer_.size());
      self->read_next();
    });
  }

  void pump() {
    // Beast allows one write at a time on a stream, so busy_ holds back further operations until
    // done runs.
    if (busy_ || ops_.empty() || ended_) return;
    busy_ = true;
    // Errors are ignored here: the operation leaves the queue either way, and a broken link shows
    // up as a failed read.
    auto done = [self = shared_from_this()](error_code, auto&&...) {
      self->busy_ = false;
      self->ops_.pop_front();
      self->pump();
    };
    auto& op = ops_.front();
    if (op.first == 't' || op.first == 'b') {
      ws_.text(op.first == 't');
      ws_.async_write(asio::buffer(op.second), done);
    } else if (op.first == 'p') {
      ws_.async_ping({}, done);
    } else {
      ws_.async_close(websocket::close_code::normal, done);
    }
  }

  websocket::stream<tcp::socket> ws_;
  Report report_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<char, std::string>> ops_;
  bool busy_ = false;
  bool ended_ = false;
};

// One accepted connection until its first request has been read.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  using OnAgent = std::function<void(tcp::socket, http::request<http::string_body>)>;
  HttpConnection(tcp::socket socket, const HubServerOptions& options, OnAgent on_agent,
                 std::function<void(HubEvent)> report)
      : socket_(std::move(socket)), options_(options), on_agent_(std::move(on_agent)), report_(std::move(report)) {}

  void start() {
    http::async_read(socket_, buffer_, request_, [self = shared_from_this()](error_code ec, std::size_t) {
      // A connection whose request fails is dropped; the last shared pointer going closes its
      // socket.
      if (ec) return;
      self->route();
    });
  }

 private:
  void route() {
    if (websocket::is_upgrade(request_) && request_.target() == "/mero/agent") {
      // The socket and request are moved out, so this connection holds nothing once the agent
      // session takes them.
      on_agent_(std::move(socket_), std::move(request_));
      return;
    }
    const bool health = request_.method() == http::verb::get && request_.target() == "/health";
    response_.version(request_.version() == 10 ? 10 : 11);
    response_.result(health ? static_cast<unsigned>(options_.health_status) : 404u);
    response_.set(http::field::content_type, "text/plain");
    response_.set(http::field::connection, "close");
    response_.body() = health ? options_.health_body : "not found\n";
    response_.prepare_payload();
    if (health) report_({HubEvent::Kind::Health, std::string(request_[http::field::host]), {}});
    // The self capture keeps response_ alive until the write ends; the socket is then shut down,
    // as the response said Connection: close.
    http::async_write(socket_, response_, [self = shared_from_this()](error_code, std::size_t) {
      error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

  tcp::socket socket_;
  const HubServerOptions& options_;
  OnAgent on_agent_;
  std::function<void(HubEvent)> report_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

}  // namespace

struct HubServer::Impl {
  HubServerOptions options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread runner;
  std::shared_ptr<AgentSession> agent;  // io thread only
  // Mirrors agent for the caller threads, which must not touch agent itself.
  std::atomic<bool> has_agent{false};

  std::mutex lock;
  std::condition_variable_any changed;
  std::deque<HubEvent> events;

  void report(HubEvent event) {
    // Cleared before the event is queued, so a caller that sees Closed finds no agent to send to.
    if (event.kind == HubEvent::Kind::Closed) has_agent = false;
    {
      std::lock_guard guard(lock);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  }

  void accept_next() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;  // the acceptor was closed
      auto connection = std::make_shared<HttpConnection>(
          std::move(socket), options,
          [this](tcp::socket s, http::request<http::string_body> request) {
            if (agent) agent->drop();  // the newest agent is the one served
            agent = std::make_shared<AgentSession>(std::move(s), [this](HubEvent e) { report(std::move(e)); });
            has_agent = true;
            agent->accept(std::move(request));
          },
          [this](HubEvent e) { report(std::move(e)); });
      connection->start();
      // The next accept starts at once, so this connection's request is read while others are
      // accepted.
      accept_next();
    });
  }

  bool queue(char op, std::string text) {
    if (!has_agent) return false;
    // true means only that the operation was posted; if the agent ends before it runs, it is not
    // sent.
    asio::post(io, [this, op, text = std::move(text)]() mutable {
      if (agent) agent->queue(op, std::move(text));
    });
    return true;
  }
};

std::unique_ptr<HubServer> HubServer::start(const HubServerOptions& options, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  error_code ec;
  const auto address = asio::ip::make_address(options.bind, ec);
  if (ec) {
    error = "bad bind address " + options.bind + ": " + ec.message();
    return nullptr;
  }
  const tcp::endpoint endpoint(address, options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + options.bind + ":" + std::to_string(options.port) + ": " + ec.message();
    return nullptr;
  }
  // The accept is queued before the thread starts, so io.run has work and does not return at once.
  impl->accept_next();
  Impl* raw = impl.get();
  // The thread gets a raw pointer; the destructor stops and joins it before Impl is destroyed.
  impl->runner = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<HubServer>(new HubServer(std::move(impl)));
}

HubServer::HubServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HubServer::~HubServer() {
  // Stopping io makes run return even with an accept pending; joining before impl_ goes keeps
  // handlers off freed state.
  impl_->io.stop();
  if (impl_->runner.joinable()) impl_->runner.join();
}

// Read from the bound acceptor, so with port 0 it gives the port actually taken.
uint16_t HubServer::port() const { return impl_->acceptor.local_endpoint().port(); }

bool HubServer::send_text(const std::string& text) { return impl_->queue('t', text); }
bool HubServer::send_binary(const std::string& bytes) { return impl_->queue('b', bytes); }
bool HubServer::send_ping() { return impl_->queue('p', {}); }
bool HubServer::close_link() { return impl_->queue('c', {}); }

std::optional<HubEvent> HubServer::next_event(std::chrono::milliseconds timeout) {
  return next_event(timeout, std::stop_token());
}

std::optional<HubEvent> HubServer::next_event(std::chrono::milliseconds timeout, std::stop_token stop) {
  std::unique_lock guard(impl_->lock);
  // wait_for with a stop token returns the predicate's value: false on time-out or on a stop with
  // nothing queued. A default stop_token never stops.
  if (!impl_->changed.wait_for(guard, stop, timeout, [&] { return !impl_->events.empty(); })) return std::nullopt;
  HubEvent event = std::move(impl_->events.front());
  impl_->events.pop_front();
  return event;
}

std::optional<HubEvent> HubServer::next_event(HubEvent::Kind kind, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is recomputed each round, so skipped events do not extend the wait: with 1000
    // ms and a skipped event after 300 ms, about 700 ms remain. Skipped events are discarded.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto event = next_event(left);
    if (!event) return std::nullopt;
    if (event->kind == kind) return event;
  }
}

}  // namespace hub
