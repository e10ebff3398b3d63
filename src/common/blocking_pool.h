// Blocking jobs: each runs on a worker of a pool that grows whenever every
// worker is busy, so one long wait never holds up another job, up to a bound
// beyond which jobs wait their turn: a burst of requests must not use up the
// tasks the process may have. The shell keeps two such pools, its lanes:
// relayed requests, which may each wait a minute on a hung backend, have one
// of their own, so they never hold up its other commands.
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

  // Workers idle longer than `idle_timeout` end, down to `kept_workers`: the
  // pool shrinks back when quiet, and the workers it keeps still take jobs
  // when the system allows no further thread.
  explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                        std::size_t max_workers = kDefaultMaxWorkers, ThreadStarter starter = {},
                        std::size_t kept_workers = 0);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on an idle worker, a new one, or (at the bound, or when no
  // thread can be started) the first to become free. Only when the pool has
  // no worker and none can be started does `refused` run, on the calling
  // thread, instead of the job.
  void spawn(std::function<void()> job, Refusal refused);

  std::size_t workers() const;
  std::size_t idle_workers() const;

  // The lane of the shell's commands and plugin calls other than relayed
  // requests; it keeps one worker once started.
  static BlockingPool& shared();
  // The lane of relayed requests.
  static BlockingPool& relays();

 private:
  // With `mutex_` held: starts one more worker, or says why it could not.
  std::expected<void, std::string> add_worker_locked();
  void worker_loop();

  const std::chrono::milliseconds idle_timeout_;
  const std::size_t max_workers_;
  const ThreadStarter starter_;
  const std::size_t kept_workers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  // Started and not yet looking for a job: each will take one.
  std::size_t starting_ = 0;
  bool stopping_ = false;
};

}  // namespace velmar
