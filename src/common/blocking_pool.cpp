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
                           ThreadStarter starter, std::size_t kept_workers)
    : idle_timeout_(idle_timeout),
      max_workers_(max_workers == 0 ? 1 : max_workers),
      starter_(starter ? std::move(starter) : ThreadStarter(start_detached)),
      kept_workers_(kept_workers) {}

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
    // Idle and starting workers enough for every queued job: one of them takes it.
    if (idle_ + starting_ >= queue_.size()) {
      wake_.notify_one();
      return;
    }
    // At the bound the job waits for the first worker to become free.
    if (workers_ >= max_workers_) return;
    auto added = add_worker_locked();
    // Without a new thread a live worker still takes it once free: no
    // worker ends while jobs are queued.
    if (added || workers_ > 0) return;
    reason = std::move(added.error());
    // Nobody else has seen it: the queue is only read under this lock.
    queue_.pop_back();
  }
  if (refused) refused(reason);
}

std::expected<void, std::string> BlockingPool::add_worker_locked() {
  ++workers_;
  ++starting_;
  auto started = starter_([this] { worker_loop(); });
  if (!started) {
    --workers_;
    --starting_;
    if (workers_ == 0) drained_.notify_all();
  }
  return started;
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
  --starting_;
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken && workers_ > kept_workers_) break;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // Jobs left waiting when no thread could be started: threads may be had again.
    if (queue_.size() > idle_ + starting_ && workers_ < max_workers_) (void)add_worker_locked();
    lock.unlock();
    job();          // jobs catch their own failures
    job = nullptr;  // its captures go before the worker counts as free
    lock.lock();
  }
  --workers_;
  drained_.notify_all();
}

// Never destroyed: jobs may still run while the process ends.
BlockingPool& BlockingPool::shared() {
  static auto* pool = new BlockingPool(std::chrono::seconds(10), kDefaultMaxWorkers, {}, 1);
  return *pool;
}

BlockingPool& BlockingPool::relays() {
  static auto* pool = new BlockingPool();
  return *pool;
}

}  // namespace velmar
