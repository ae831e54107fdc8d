#include "util/thread_set.h"

#include <utility>

namespace mero {

// Stopping first lets bodies that watch their token end, so the join does not wait forever.
ThreadSet::~ThreadSet() {
  stop();
  join_all();
}

void ThreadSet::reap_ended() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->ended->load()) {
      // Dropping the link first means no stop callback refers to a thread that is being destroyed.
      it->link.reset();
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadSet::start(const char* what, Body body) {
  const std::lock_guard held(lock_);
  reap_ended();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  Entry& entry = entries_.emplace_back();
  entry.ended = ended;
  // The body's thread sets ended only when the body returns, so reap_ended joins only threads that
  // are already done.
  entry.thread = start_worker_thread(what, [body = std::move(body), ended](std::stop_token token) {
    body(token);
    ended->store(true);
  });
  // std::list never moves its elements, so this pointer stays valid for the life of the entry; if
  // stop() came earlier, the callback runs at once.
  std::jthread* thread = &entry.thread;
  entry.link = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop_.get_token(), std::function<void()>([thread] { thread->request_stop(); }));
}

void ThreadSet::stop() { stop_.request_stop(); }

void ThreadSet::join_all() {
  std::list<Entry> taken;
  {
    const std::lock_guard held(lock_);
    // The threads are joined outside the lock, so a body that calls start or size is not blocked
    // while the join waits.
    taken.swap(entries_);
  }
  for (auto& entry : taken) {
    entry.link.reset();
    entry.thread.join();
  }
}

std::size_t ThreadSet::size() {
  const std::lock_guard held(lock_);
  return entries_.size();
}

}  // namespace mero
