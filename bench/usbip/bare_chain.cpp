/*
 * Measures round trips through a chain of loopback TCP connections that only copy bytes. The
 * client writes into the first of three socket pairs. At each of the two middle hops, one thread
 * copies forward and one copies back. At the far end, one thread reads each fixed-size message and
 * passes the answer size through a mutex-guarded slot to a second thread, which writes the answer.
 * Every thread uses one heap Parts block, so the destructor closes the client socket and joins
 * them all before Parts goes.
 */
#include "bare_chain.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/net.h"

namespace mero::bench {
namespace {

using net::TcpListener;
using net::TcpStream;

// One connection through a listener of its own: both ends.
std::optional<std::pair<TcpStream, TcpStream>> loopback_pair() {
  // Port 0 lets the system pick a free port, and local_addr reports the one chosen.
  auto listener = TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  if (!listener) return std::nullopt;
  auto address = listener->local_addr();
  if (!address) return std::nullopt;
  auto near = TcpStream::connect(*address);
  if (!near) return std::nullopt;
  auto far = listener->accept();
  if (!far) return std::nullopt;
  (void)near->set_nodelay(true);
  (void)far->set_nodelay(true);
  return std::pair{std::move(near).value(), std::move(far).value()};
}

void copy(TcpStream from, TcpStream to) {
  std::vector<uint8_t> buffer(65536);
  while (true) {
    auto n = from.read_some(buffer);
    if (!n || *n == 0 || !to.write_all(std::span<const uint8_t>(buffer.data(), *n))) break;
  }
  // Closing only the write half passes end of stream to the next hop, so closing the client
  // cascades down the chain.
  to.shutdown(TcpStream::Shutdown::Write);
}

// Repeats reads until out is full, so a 560-byte message arriving as 500 + 60 takes two reads.
// Returns false if the stream errors or ends first.
bool read_exact(TcpStream& s, std::span<uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = s.read_some(out.subspan(got));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

}  // namespace

struct BareChain::Parts {
  TcpStream client;
  std::vector<std::thread> threads;
  // The far end's hand-off: the answer's size, or nothing while none is due.
  std::mutex lock;
  std::condition_variable changed;
  // One slot suffices because the client sends its next message only after reading the whole
  // answer.
  std::optional<std::size_t> due;
  bool quit = false;
  std::size_t request = 0, answer = 0;
};

std::unique_ptr<BareChain> BareChain::start(std::size_t request, std::size_t answer) {
  auto first = loopback_pair();   // client to the first forwarder
  auto second = loopback_pair();  // first forwarder to the second
  auto third = loopback_pair();   // second forwarder to the far end
  if (!first || !second || !third) return nullptr;
  auto parts = std::make_unique<Parts>();
  Parts* p = parts.get();
  parts->request = request;
  parts->answer = answer;
  parts->client = std::move(first->first);
  // The first hop runs from the accepted end of the first pair to the connecting end of the
  // second. The second hop runs from the accepted end of the second pair to the connecting end of
  // the third. The clones let the back copier work on the same sockets.
  for (auto* hop : {&*first, &*second}) {
    TcpStream& in = hop->second;
    TcpStream& out = hop == &*first ? second->first : third->first;
    auto in2 = in.try_clone();
    auto out2 = out.try_clone();
    if (!in2 || !out2) return nullptr;
    parts->threads.emplace_back(copy, std::move(in), std::move(out));
    parts->threads.emplace_back(copy, std::move(out2).value(), std::move(in2).value());
  }
  auto far = std::make_shared<TcpStream>(std::move(third->second));
  // Captures p as a raw pointer, which stays valid because the destructor joins every thread
  // first.
  parts->threads.emplace_back([p, far] {
    std::vector<uint8_t> message(p->request);
    while (true) {
      if (!read_exact(*far, message)) break;
      {
        std::lock_guard lock(p->lock);
        p->due = p->answer;
      }
      p->changed.notify_one();
    }
    std::lock_guard lock(p->lock);
    p->quit = true;
    p->changed.notify_one();
  });
  parts->threads.emplace_back([p, far] {
    std::vector<uint8_t> answer;
    while (true) {
      std::unique_lock lock(p->lock);
      p->changed.wait(lock, [p] { return p->due.has_value() || p->quit; });
      // If quit and due are both set, the pending answer is still written first.
      if (!p->due) break;
      answer.assign(*p->due, 0x42);
      p->due.reset();
      lock.unlock();
      if (!far->write_all(answer)) break;
    }
    // Closing both halves sends end of stream back through the reverse copiers.
    far->shutdown(TcpStream::Shutdown::Both);
  });
  return std::unique_ptr<BareChain>(new BareChain(std::move(parts)));
}

BareChain::BareChain(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

BareChain::~BareChain() {
  // The end of the client's stream ends every copier and the far end in turn.
  parts_->client.shutdown(TcpStream::Shutdown::Both);
  for (auto& t : parts_->threads) t.join();
}

std::vector<double> BareChain::round_trips(int count) {
  std::vector<uint8_t> message(parts_->request, 0x5A), reply(parts_->answer);
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // Any failure ends the loop, so fewer than count times can come back.
    if (!parts_->client.write_all(message) || !read_exact(parts_->client, reply)) break;
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return times;
}

}  // namespace mero::bench
