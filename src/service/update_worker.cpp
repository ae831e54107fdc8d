#include "service/update_worker.h"

#include "util/worker_thread.h"

namespace mero::service {

UpdateWorker::UpdateWorker(Job job) : shared_(std::make_shared<Shared>()) { shared_->job = std::move(job); }

UpdateWorker::~UpdateWorker() {
  if (!finished_) finish(UPDATE_STOP_GRACE);
}

bool UpdateWorker::poll() {
  std::unique_lock<std::mutex> held(shared_->lock);
  if (shared_->installed) return true;
  if (shared_->running || shared_->stopping) return false;
  shared_->running = true;
  held.unlock();
  // The last run has said it ended; what is left of its thread is only the return.
  if (thread_.joinable()) thread_.join();
  thread_ = start_worker_thread("update", [shared = shared_] {
    const bool installed = shared->job(shared->stopping);
    const std::lock_guard<std::mutex> done(shared->lock);
    shared->running = false;
    shared->installed = shared->installed || installed;
    shared->ended.notify_all();
  });
  return false;
}

bool UpdateWorker::finish(std::chrono::milliseconds grace) {
  finished_ = true;
  shared_->stopping = true;
  std::unique_lock<std::mutex> held(shared_->lock);
  const bool ended = shared_->ended.wait_for(held, grace, [this] { return !shared_->running; });
  held.unlock();
  if (!thread_.joinable()) return true;
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();  // it holds its own share of the state
  }
  return ended;
}

}  // namespace mero::service
