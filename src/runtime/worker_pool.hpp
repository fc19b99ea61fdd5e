#pragma once

// A few threads that run the jobs handed to them, in the order given: for work that waits on
// something other than the network, such as a disk's syncs, so that it neither holds up the
// thread that hands it over nor takes a thread of its own per job.
//
// The threads start as jobs arrive, never more than the bound. Releasing the pool drops the
// jobs that have not begun (they are destroyed without running) and waits until the running
// ones have ended.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_workers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues `job`; a job must not throw. Throws an InstallerError of the kind NoThread when the
  // system gives the pool no thread at all.
  void post(std::function<void()> job);

 private:
  void work();

  const std::size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace runtime
