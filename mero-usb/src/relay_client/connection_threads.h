// The threads a listener starts, one per accepted connection. Finished ones are joined as the
// accept loop goes (reap); the ones still running when this goes are let go, holding their own
// copies of everything they use.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace mero::usb {

// Local connections one bridge endpoint serves at once: each holds threads and a relay
// connection, so a local program opening connections without end must not exhaust them. A
// connection beyond the limit is closed at once without a word, as the endpoints close the
// connections they refuse.
inline constexpr std::size_t MAX_LOCAL_CONNECTIONS = 8;

class ConnectionThreads {
 public:
  ~ConnectionThreads() {
    reap();
    for (auto& c : running_) c.thread.detach();
  }

  void start(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back(Entry{std::thread([body = std::move(body), done] {
                               body();
                               done->store(true);
                             }),
                             done});
  }

  // Started and not yet reaped.
  std::size_t running() const { return running_.size(); }

  void reap() {
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Entry> running_;
};

}  // namespace mero::usb
