// The service's update work on a thread of its own, one run at a time: taking the request file
// (which a user may hold with a lock), the download and the swap never keep the service loop from
// its passes or from a stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace mero::service {

// How long a stopping service waits for a run under way: long enough for a swap that has begun to
// end (including its tries of a fresh download held by a virus scanner), far less than a download.
inline constexpr std::chrono::milliseconds UPDATE_STOP_GRACE{10000};

class UpdateWorker {
 public:
  // One run: true when it installed an update. stopping turns true once the service stops; the run
  // then gives up before it touches the executable. A run outlived by its worker (see finish) must
  // own everything it touches.
  using Job = std::function<bool(const std::atomic<bool>& stopping)>;

  explicit UpdateWorker(Job job);
  // finish(UPDATE_STOP_GRACE) unless that was done already.
  ~UpdateWorker();
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;

  // Called once a pass: starts a run when none is under way; true once a run has installed an update.
  bool poll();

  // Tells a run under way that the service stops and waits up to grace for it. True when no run is
  // left; false when one is still held (by a lock, a download): its thread is then let go and ends
  // on its own, or with the process.
  bool finish(std::chrono::milliseconds grace);

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable ended;
    bool running = false;
    bool installed = false;
    std::atomic<bool> stopping{false};
    Job job;
  };
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
  bool finished_ = false;
};

}  // namespace mero::service
