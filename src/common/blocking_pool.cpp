#include "common/blocking_pool.h"

#include <exception>
#include <thread>

namespace velmar {
namespace {

std::expected<void, std::string> start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(error.code().message());
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout, std::size_t max_workers,
                           ThreadStarter starter)
    : idle_timeout_(idle_timeout),
      max_workers_(max_workers == 0 ? 1 : max_workers),
      starter_(starter ? std::move(starter) : ThreadStarter(start_detached)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  drained_.wait(lock, [&] { return workers_ == 0; });
}

void BlockingPool::spawn(std::function<void()> job, Refusal refused) {
  std::string reason;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // Idle workers enough for every queued job: one of them takes it.
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
      return;
    }
    // At the bound the job waits for the first worker to become free.
    if (workers_ >= max_workers_) return;
    ++workers_;
    auto started = starter_([this] { worker_loop(); });
    if (started) return;
    --workers_;
    reason = std::move(started.error());
    // Nobody else has seen it: the queue is only read under this lock.
    queue_.pop_back();
    if (workers_ == 0) drained_.notify_all();
  }
  if (refused) refused(reason);
}

std::size_t BlockingPool::workers() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

std::size_t BlockingPool::idle_workers() const {
  std::lock_guard lock(mutex_);
  return idle_;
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
    job();          // jobs catch their own failures
    job = nullptr;  // its captures go before the worker counts as free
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
