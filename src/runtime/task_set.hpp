#pragma once

// A set of tasks whose results are taken in the order in which the tasks finish.
// Releasing the set asks every task still running to stop.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/task.hpp"

namespace runtime {

template <typename T>
class TaskSet {
 public:
  TaskSet() : finished_(std::make_shared<Finished>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { cancel_all(); }

  template <typename F>
  void spawn(F work) {
    auto finished = finished_;
    // Each task queues its own handle when it ends, so `join_next` sees finishing order.
    running_.push_back(runtime::spawn<F, T>(std::move(work), [finished](auto state) {
      {
        std::lock_guard lock(finished->mutex);
        finished->handles.emplace_back(std::move(state));
      }
      finished->cv.notify_one();
    }));
  }

  bool empty() const { return taken_ == running_.size(); }
  std::size_t size() const { return running_.size() - taken_; }

  // Blocks until the next task ends and yields its handle (join it for the result);
  // nothing when no task is left.
  std::optional<TaskHandle<T>> join_next() {
    if (empty()) return std::nullopt;
    std::unique_lock lock(finished_->mutex);
    finished_->cv.wait(lock, [&] { return !finished_->handles.empty(); });
    TaskHandle<T> handle = std::move(finished_->handles.front());
    finished_->handles.pop_front();
    ++taken_;
    return handle;
  }

  void cancel_all() {
    for (auto& handle : running_) handle.cancel();
  }

 private:
  struct Finished {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<TaskHandle<T>> handles;
  };

  std::shared_ptr<Finished> finished_;
  std::vector<TaskHandle<T>> running_;
  std::size_t taken_ = 0;
};

}  // namespace runtime
