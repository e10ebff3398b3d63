// Blocking jobs: each runs on a worker of a pool that grows whenever every
// worker is busy, so one long wait never holds up another job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velmar {

class BlockingPool {
 public:
  // Workers idle longer than this end; the pool shrinks back when quiet.
  explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void spawn(std::function<void()> job);

  std::size_t workers() const;

  // The process-wide pool of the shell's commands.
  static BlockingPool& shared();

 private:
  void worker_loop();

  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velmar
