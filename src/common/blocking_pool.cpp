#include "common/blocking_pool.h"

#include <thread>

namespace velmar {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  drained_.wait(lock, [&] { return workers_ == 0; });
}

void BlockingPool::spawn(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  if (idle_ > queue_.size() - 1) {
    wake_.notify_one();
    return;
  }
  ++workers_;
  std::thread([this] { worker_loop(); }).detach();
}

std::size_t BlockingPool::workers() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();  // jobs catch their own failures
    lock.lock();
  }
  --workers_;
  drained_.notify_all();
}

BlockingPool& BlockingPool::shared() {
  // Never destroyed: jobs may still run while the process ends.
  static auto* pool = new BlockingPool();
  return *pool;
}

}  // namespace velmar
