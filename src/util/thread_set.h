// A set of owned worker threads with one stop source: the owner of a session, a hub link or the
// process's background jobs keeps one. Threads that have ended are joined whenever a new one
// starts, so the set holds only what still runs; stop() asks every thread to end (each body gets a
// std::stop_token that also turns stopped when its own std::jthread is asked), join_all() waits
// for them, and the destructor does both.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "util/worker_thread.h"

namespace mero {

class ThreadSet {
 public:
  using Body = std::function<void(std::stop_token)>;

  ThreadSet() = default;
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Joins the threads that have ended, then starts body on a thread of its own. After stop() the
  // body still runs, with its token already stopped. A thread that cannot be had ends the process
  // (util/worker_thread.h).
  void start(const char* what, Body body);

  // Asks every thread, running or started later, to stop; returns at once.
  void stop();
  // Waits for every thread started so far.
  void join_all();
  // How many threads have not yet been joined (ended ones count until the next start or join).
  std::size_t size();

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
    // Passes the set's stop request on to the thread's own stop source; goes before the thread.
    std::unique_ptr<std::stop_callback<std::function<void()>>> link;
  };
  void reap_ended();

  std::stop_source stop_;
  std::mutex lock_;
  std::list<Entry> entries_;
};

}  // namespace mero
