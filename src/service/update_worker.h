// The service's update work on a thread of its own, one run at a time: taking the request file
// (which a user may hold with a lock), the download and the swap never keep the service loop from
// its passes. A stop ends the run's download tool at once and joins the run.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace mero::service {

class UpdateWorker {
 public:
  // One run: true when it installed an update. stop turns stopped once the service stops; the run
  // then ends the download tool it waits for and gives up before it touches the executable (a swap
  // that has begun goes on to its end, within the swap's own bound of retries).
  using Job = std::function<bool(std::stop_token stop)>;

  explicit UpdateWorker(Job job);
  // finish() unless that was done already.
  ~UpdateWorker();
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;

  // Called once a pass: starts a run when none is under way; true once a run has installed an update.
  bool poll();

  // Tells a run under way that the service stops and waits for it to end; no run starts after.
  void finish();

 private:
  Job job_;
  std::stop_source stop_;
  std::mutex lock_;
  bool running_ = false;
  bool installed_ = false;
  std::jthread thread_;
};

}  // namespace mero::service
