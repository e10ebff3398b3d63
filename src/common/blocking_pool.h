// Blocking jobs: each runs on a worker of a pool that grows whenever every
// worker is busy, so one long wait never holds up another job, up to a bound
// beyond which jobs wait their turn: a burst of requests must not use up the
// tasks the process may have.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

namespace velmar {

class BlockingPool {
 public:
  // Starts a thread that runs `body`, or says why it could not.
  using ThreadStarter = std::function<std::expected<void, std::string>(std::function<void()> body)>;
  // Called instead of the job when no worker can run it, with the reason.
  using Refusal = std::function<void(const std::string& reason)>;

  static constexpr std::size_t kDefaultMaxWorkers = 64;

  // Workers idle longer than `idle_timeout` end; the pool shrinks back when quiet.
  explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                        std::size_t max_workers = kDefaultMaxWorkers, ThreadStarter starter = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on an idle worker, a new one, or (at the bound) the first to
  // become free. When a needed worker cannot be started, `refused` runs on the
  // calling thread instead and the job is dropped.
  void spawn(std::function<void()> job, Refusal refused);

  std::size_t workers() const;
  std::size_t idle_workers() const;

  // The process-wide pool of the shell's commands.
  static BlockingPool& shared();

 private:
  void worker_loop();

  const std::chrono::milliseconds idle_timeout_;
  const std::size_t max_workers_;
  const ThreadStarter starter_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velmar
