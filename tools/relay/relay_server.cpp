// Everything here runs on the one thread that runs the io_context, so the pairing queues need
// no lock; only the counters read by other threads are atomic.
#include "relay_server.h"

#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iostream>
#include <map>
#include <vector>

#include "handshake.h"

namespace mero::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

const std::string OK_LINE = "OK\n";
// Refused connections told why at once; beyond them a refused connection is just closed.
constexpr std::size_t MAX_REJECTING = 16;

// Open connections by source address (touched on the relay's thread only).
using AddressCounts = std::map<asio::ip::address, std::size_t>;

struct Connection {
  Connection(tcp::socket s, std::shared_ptr<std::atomic<std::size_t>> open, asio::ip::address from,
             std::shared_ptr<AddressCounts> counts)
      : socket(std::move(s)), open_count(std::move(open)), source(from), by_address(std::move(counts)) {
    open_count->fetch_add(1);
    ++(*by_address)[source];
  }
  ~Connection() {
    open_count->fetch_sub(1);
    const auto it = by_address->find(source);
    if (it != by_address->end() && --it->second == 0) by_address->erase(it);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void close() {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  tcp::socket socket;
  std::shared_ptr<std::atomic<std::size_t>> open_count;
  std::string early;     // bytes that came after the handshake line or while waiting
  boost::asio::ip::address source;  // the peer's address_group, for the bounds per address
  std::shared_ptr<AddressCounts> by_address;
  bool paired = false;   // set by the peer that takes this waiting connection
  bool answered = false; // "OK" sent already (a host hears it at once)
};

using ConnectionRef = std::shared_ptr<Connection>;
using PairKey = std::pair<std::string, std::string>;  // bridge id, token

struct WaitingQueues {
  std::deque<ConnectionRef> hosts;
  std::deque<ConnectionRef> clients;
  std::deque<ConnectionRef>& of(Side side) { return side == Side::Host ? hosts : clients; }
};

}  // namespace

struct RelayState {
  explicit RelayState(tcp::acceptor a, RelayLimits l) : acceptor(std::move(a)), limits(l) {}

  tcp::acceptor acceptor;
  RelayLimits limits;
  std::map<PairKey, WaitingQueues> waiting;
  std::map<asio::ip::address, std::size_t> waiting_by_address;
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<AddressCounts> open_by_address = std::make_shared<AddressCounts>();
  std::atomic<uint64_t> pairs{0};
  std::size_t rejecting = 0;  // refused connections still being told why

  void log(const std::string& line) const {
    if (limits.verbose) std::cerr << "mero-relay: " << line << std::endl;
  }

  bool address_may_wait(const asio::ip::address& source) const {
    const auto it = waiting_by_address.find(source);
    return it == waiting_by_address.end() || it->second < limits.max_waiting_per_address;
  }

  void enqueue(const PairKey& key, Side side, const ConnectionRef& c) {
    waiting[key].of(side).push_back(c);
    ++waiting_by_address[c->source];
  }

  void left_waiting(const ConnectionRef& c) {
    const auto it = waiting_by_address.find(c->source);
    if (it != waiting_by_address.end() && --it->second == 0) waiting_by_address.erase(it);
  }

  void withdraw(const PairKey& key, Side side, const ConnectionRef& c) {
    auto it = waiting.find(key);
    if (it == waiting.end()) return;
    auto& queue = it->second.of(side);
    for (auto q = queue.begin(); q != queue.end(); ++q) {
      if (*q == c) {
        queue.erase(q);
        left_waiting(c);
        break;
      }
    }
    if (it->second.hosts.empty() && it->second.clients.empty()) waiting.erase(it);
  }

  ConnectionRef take_peer(const PairKey& key, Side side) {
    auto it = waiting.find(key);
    if (it == waiting.end()) return nullptr;
    auto& queue = it->second.of(side == Side::Host ? Side::Client : Side::Host);
    ConnectionRef peer;
    if (!queue.empty()) {
      peer = queue.front();
      queue.pop_front();
      left_waiting(peer);
    }
    if (it->second.hosts.empty() && it->second.clients.empty()) waiting.erase(it);
    return peer;
  }
};

namespace {

asio::awaitable<void> reject(ConnectionRef c, std::string reason, RelayState& state) {
  state.log("rejected: " + reason);
  ++state.rejecting;
  const std::string line = "ERR " + reason + "\n";
  error_code ec;
  co_await asio::async_write(c->socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  // Take in what the peer still sends for a moment: closing with unread data would reset the
  // connection and could destroy the reason line before the peer reads it.
  asio::steady_timer linger(co_await asio::this_coro::executor, std::chrono::seconds(1));
  linger.async_wait([c](error_code timer_ec) {
    if (!timer_ec) c->close();
  });
  std::vector<char> scratch(4096);
  std::size_t drained = 0;
  while (!ec && drained < 1024 * 1024) {
    drained += co_await c->socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
  linger.cancel();
  c->close();
  --state.rejecting;
}

asio::awaitable<void> forward(ConnectionRef from, ConnectionRef to, std::size_t buffer_size) {
  std::vector<char> buffer(buffer_size);
  {
    error_code ec;
    to->socket.non_blocking(true, ec);
  }
  while (true) {
    error_code ec;
    const std::size_t n =
        co_await from->socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::eof) {
        // The far side sees the end of the stream; the other direction goes on.
        error_code ignored;
        to->socket.shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        from->close();
        to->close();
      }
      co_return;
    }
    // Written at once when the peer's socket has room, as it mostly has: only the rest waits for
    // the reactor, so a forwarded message costs no extra turn of the event loop.
    std::size_t written = to->socket.write_some(asio::buffer(buffer.data(), n), ec);
    if (ec == asio::error::would_block) {
      ec = {};
      written = 0;
    }
    if (!ec && written < n) {
      co_await asio::async_write(to->socket, asio::buffer(buffer.data() + written, n - written),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      from->close();
      to->close();
      co_return;
    }
  }
}

asio::awaitable<void> join_pair(ConnectionRef arriving, ConnectionRef waiter, std::shared_ptr<RelayState> state) {
  waiter->paired = true;
  error_code ignored;
  waiter->socket.cancel(ignored);  // ends its wait for a close
  state->pairs.fetch_add(1);

  for (auto* pair : {&arriving, &waiter}) {
    if ((*pair)->answered) continue;
    (*pair)->answered = true;
    error_code ec;
    co_await asio::async_write((*pair)->socket, asio::buffer(OK_LINE), asio::redirect_error(asio::use_awaitable, ec));
  }
  // What each side sent ahead of time reaches the other first.
  for (auto [from, to] : {std::pair{arriving, waiter}, std::pair{waiter, arriving}}) {
    if (from->early.empty()) continue;
    error_code ec;
    co_await asio::async_write(to->socket, asio::buffer(from->early), asio::redirect_error(asio::use_awaitable, ec));
    from->early.clear();
  }
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, forward(arriving, waiter, state->limits.buffer_size), asio::detached);
  asio::co_spawn(executor, forward(waiter, arriving, state->limits.buffer_size), asio::detached);
}

// Waits until a peer takes this connection or it closes. Bytes it sends meanwhile
// are kept for the peer (up to a limit).
asio::awaitable<void> wait_for_peer(ConnectionRef c, PairKey key, Side side, std::shared_ptr<RelayState> state) {
  // A side whose peer never comes does not keep its slot: past the deadline it is closed.
  asio::steady_timer deadline(co_await asio::this_coro::executor, state->limits.wait_timeout);
  auto expired = std::make_shared<bool>(false);
  deadline.async_wait([c, expired](error_code ec) {
    if (ec || c->paired) return;
    *expired = true;
    error_code ignored;
    c->socket.cancel(ignored);
  });
  while (true) {
    error_code ec;
    co_await c->socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (c->paired) co_return;  // the peer owns the forwarding now
    if (*expired) {
      state->withdraw(key, side, c);
      state->log("no peer came in time for the waiting " + std::string(side == Side::Host ? "host" : "client") +
                 ", bridge " + log_safe(key.first));
      if (c->answered) {
        c->close();
      } else {
        co_await reject(c, "no peer came in time", *state);
      }
      co_return;
    }
    std::size_t available = ec ? 0 : c->socket.available(ec);
    if (!ec && available > 0) {
      if (c->early.size() + available > state->limits.max_early_bytes) {
        state->withdraw(key, side, c);
        if (c->answered) {
          // Its "OK" went out already: from there on the stream is the peer's data, and a
          // reason line would reach the device behind it. The connection just ends.
          state->log("waiting host sent too much data before pairing, bridge " + log_safe(key.first));
          c->close();
        } else {
          co_await reject(c, "too much data before pairing", *state);
        }
        co_return;
      }
      const std::size_t before = c->early.size();
      c->early.resize(before + available);
      const std::size_t n = c->socket.read_some(asio::buffer(c->early.data() + before, available), ec);
      c->early.resize(before + n);
      if (!ec && n > 0) continue;
    }
    // End of stream or an error: this side went away before its peer came.
    state->withdraw(key, side, c);
    state->log("waiting " + std::string(side == Side::Host ? "host" : "client") + " left, bridge " + log_safe(key.first));
    c->close();
    co_return;
  }
}

asio::awaitable<void> serve(ConnectionRef c, std::shared_ptr<RelayState> state) {
  error_code ignored;
  c->socket.set_option(tcp::no_delay(true), ignored);

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor);
  deadline.expires_after(state->limits.handshake_timeout);
  // Shared with the timer's handler, which may run after this frame has moved on.
  auto progress = std::make_shared<std::pair<bool, bool>>(false, false);  // line read, timed out
  deadline.async_wait([c, progress](error_code ec) {
    if (ec || progress->first) return;
    progress->second = true;
    error_code ignored_too;
    c->socket.cancel(ignored_too);
  });

  std::string buffer;
  error_code ec;
  const std::size_t n = co_await asio::async_read_until(c->socket, asio::dynamic_buffer(buffer, state->limits.max_line),
                                                        '\n', asio::redirect_error(asio::use_awaitable, ec));
  progress->first = true;
  deadline.cancel();
  if (progress->second) {
    co_await reject(c, "no handshake in time", *state);
    co_return;
  }
  if (ec == asio::error::not_found) {
    co_await reject(c, "handshake line too long", *state);
    co_return;
  }
  if (ec) {
    c->close();
    co_return;
  }
  auto handshake = parse_handshake(std::string_view(buffer).substr(0, n - 1));
  if (!handshake) {
    co_await reject(c, handshake.error(), *state);
    co_return;
  }
  if (handshake->token.size() < state->limits.min_token_length) {
    co_await reject(c, "token too short (at least " + std::to_string(state->limits.min_token_length) + " characters)",
                    *state);
    co_return;
  }
  c->early = buffer.substr(n);

  PairKey key{handshake->bridge_id, handshake->token};
  const Side side = handshake->side;
  if (ConnectionRef peer = state->take_peer(key, side)) {
    state->log("paired bridge " + log_safe(key.first));
    co_await join_pair(c, peer, state);
    co_return;
  }
  if (!state->address_may_wait(c->source)) {
    co_await reject(c, "too many connections waiting from this address", *state);
    co_return;
  }
  // Looked up, not made: a key enters the table only with a connection waiting under it (a host
  // that is gone before its "OK" is written must not leave an empty entry for its made-up key).
  if (const auto queues = state->waiting.find(key);
      queues != state->waiting.end() && queues->second.of(side).size() >= state->limits.max_waiting_per_bridge) {
    co_await reject(c, "too many connections waiting for this bridge", *state);
    co_return;
  }
  if (side == Side::Host) {
    // A host is told at once that it is in; it then waits for whichever client comes.
    c->answered = true;
    co_await asio::async_write(c->socket, asio::buffer(OK_LINE), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      c->close();
      co_return;
    }
    // A client may have come while the answer was on its way.
    if (ConnectionRef peer = state->take_peer(key, side)) {
      state->log("paired bridge " + log_safe(key.first));
      co_await join_pair(c, peer, state);
      co_return;
    }
  }
  state->enqueue(key, side, c);
  state->log("waiting " + std::string(side == Side::Host ? "host" : "client") + ", bridge " + log_safe(key.first));
  co_await wait_for_peer(c, std::move(key), side, state);
}

asio::awaitable<void> accept_loop(std::shared_ptr<RelayState> state) {
  while (true) {
    error_code ec;
    tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      // Out of descriptors and the like: pause briefly instead of spinning.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Counted here, as each connection comes: the ones accepted before it are all it competes
    // with. Refused ones being told why have slots of their own (MAX_REJECTING).
    const bool busy = state->open->load() - state->rejecting >= state->limits.max_connections;
    const auto source = address_group(socket.remote_endpoint(ec).address());
    // Every connection of an address counts, whatever it is doing: ones that never finish their
    // handshake, or pairs one peer made with itself, hold slots as surely as waiting ones.
    const auto from_source = state->open_by_address->find(source);
    const bool crowded =
        from_source != state->open_by_address->end() && from_source->second >= state->limits.max_per_address;
    auto c = std::make_shared<Connection>(std::move(socket), state->open, source, state->open_by_address);
    if (!busy && !crowded) {
      asio::co_spawn(state->acceptor.get_executor(), serve(std::move(c), state), asio::detached);
    } else if (state->rejecting < MAX_REJECTING) {
      asio::co_spawn(state->acceptor.get_executor(),
                     reject(std::move(c), busy ? "relay busy" : "too many connections from this address", *state),
                     asio::detached);
    } else {
      c->close();  // telling every one of a flood why would hold a descriptor each
    }
  }
}

}  // namespace

asio::ip::address address_group(const asio::ip::address& address) {
  if (address.is_v4()) return address;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

std::string log_safe(std::string_view text) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(DIGITS[b >> 4]);
      out.push_back(DIGITS[b & 15]);
    }
  }
  return out;
}

RelayServer::RelayServer(asio::io_context& io, std::shared_ptr<RelayState> state) : io_(io), state_(std::move(state)) {}

RelayServer::~RelayServer() {
  error_code ignored;
  state_->acceptor.close(ignored);
}

Result<std::unique_ptr<RelayServer>> RelayServer::create(asio::io_context& io, const std::string& bind_address,
                                                         uint16_t port, RelayLimits limits) {
  error_code ec;
  const auto address = asio::ip::make_address(bind_address, ec);
  if (ec) return fail("invalid bind address " + bind_address + ": " + ec.message());
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + bind_address + ":" + std::to_string(port) + ": " + ec.message());
  auto state = std::make_shared<RelayState>(std::move(acceptor), limits);
  return std::unique_ptr<RelayServer>(new RelayServer(io, std::move(state)));
}

uint16_t RelayServer::port() const {
  error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

void RelayServer::start() { asio::co_spawn(io_, accept_loop(state_), asio::detached); }

uint64_t RelayServer::pairs_made() const { return state_->pairs.load(); }

std::size_t RelayServer::open_connections() const { return state_->open->load(); }

}  // namespace mero::relay
