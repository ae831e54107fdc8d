// The threads a bridge starts for its local connections (and the proxy's attach run), one per
// connection, each with a stop source of its own. Finished ones are joined as the accept loop
// goes (reap); the ones still running when this goes are asked to stop and joined.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>

#include "util/worker_thread.h"

namespace mero::usb {

// Local connections one bridge endpoint serves at once: each holds threads and a relay
// connection, so a local program opening connections without end must not exhaust them. A
// connection beyond the limit is closed at once without a word, as the endpoints close the
// connections they refuse.
inline constexpr std::size_t MAX_LOCAL_CONNECTIONS = 8;

class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() {
    for (auto& c : running_) c.stop.request_stop();
    for (auto& c : running_) c.thread.join();
  }

  // Runs body on a thread of its own with the connection's stop source, which is requested when
  // this goes.
  void start(std::function<void(std::stop_source)> body) {
    Entry& entry = running_.emplace_back();
    entry.thread = start_worker_thread("connection", [body = std::move(body), stop = entry.stop, done = entry.done] {
      body(stop);
      done->store(true);
    });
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
    std::stop_source stop;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  std::list<Entry> running_;
};

}  // namespace mero::usb
