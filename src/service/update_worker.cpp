#include "service/update_worker.h"

#include "util/worker_thread.h"

namespace mero::service {

UpdateWorker::UpdateWorker(Job job) : job_(std::move(job)) {}

UpdateWorker::~UpdateWorker() { finish(); }

bool UpdateWorker::poll() {
  std::unique_lock<std::mutex> held(lock_);
  if (installed_) return true;
  if (running_ || stop_.stop_requested()) return false;
  running_ = true;
  held.unlock();
  // The last run has said it ended; what is left of its thread is only the return.
  if (thread_.joinable()) thread_.join();
  thread_ = start_worker_thread("update", [this, stop = stop_.get_token()] {
    const bool installed = job_(stop);
    const std::lock_guard<std::mutex> done(lock_);
    running_ = false;
    installed_ = installed_ || installed;
  });
  return false;
}

void UpdateWorker::finish() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace mero::service
