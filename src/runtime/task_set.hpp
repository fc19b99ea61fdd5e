#pragma once

// A set of tasks whose results are taken in the order in which the tasks finish.
//
// A set may bound how many of its tasks run at once: the others wait, in the order given, and
// each starts when a running one ends, so the threads in use stay within the bound. Releasing
// the set drops the tasks that have not started, asks every running one to stop and waits until
// each has ended, so no task outlives the work it belonged to.
//
// A set made inside a task belongs to it: cancelling that task cancels the set's tasks, and a
// wait in join_next() ends at once with the cancellation rather than when every task has finished.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "runtime/task.hpp"

namespace runtime {

template <typename T>
class TaskSet {
 public:
  explicit TaskSet(std::size_t max_running = std::numeric_limits<std::size_t>::max())
      : state_(std::make_shared<State>(max_running)),
        parent_stop_(current_stop_token(), [state = state_] { cancel_all(*state); }) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() {
    cancel_all(*state_);
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->running == 0; });
  }

  // Starts `work` now, or as soon as fewer than the bound of tasks run. A task that the system
  // gives no thread ends with that error in its handle.
  template <typename F>
  void spawn(F work) {
    ++spawned_;
    std::function<void()> start = starter(state_, std::make_shared<F>(std::move(work)));
    {
      std::lock_guard lock(state_->mutex);
      if (state_->running >= state_->max_running) {
        state_->waiting.push_back(std::move(start));
        return;
      }
      ++state_->running;
    }
    start();
  }

  bool empty() const { return taken_ == spawned_; }
  std::size_t size() const { return spawned_ - taken_; }

  // Blocks until the next task ends and yields its handle (join it for the result);
  // nothing when no task is left. Throws the cancellation when the calling task is asked to stop.
  std::optional<TaskHandle<T>> join_next() {
    if (empty()) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait(lock, current_stop_token(),
                              [&] { return !state_->finished.empty(); })) {
      throw InstallerError::cancelled();
    }
    TaskHandle<T> handle = std::move(state_->finished.front());
    state_->finished.pop_front();
    ++taken_;
    return handle;
  }

  // Asks every running task to stop; the waiting ones never start.
  void cancel_all() { cancel_all(*state_); }

 private:
  // Shared with the tasks, which report to it from their own threads when they end.
  struct State {
    explicit State(std::size_t bound) : max_running(bound) {}

    const std::size_t max_running;
    std::mutex mutex;
    // Any: a wait in join_next() also ends on a stop request.
    std::condition_variable_any changed;
    std::deque<std::function<void()>> waiting;
    std::vector<TaskHandle<T>> started;
    std::deque<TaskHandle<T>> finished;
    std::size_t running = 0;
    bool cancelled = false;
  };

  static void cancel_all(State& state) {
    std::lock_guard lock(state.mutex);
    state.cancelled = true;
    state.waiting.clear();
    for (auto& handle : state.started) handle.cancel();
  }

  // Runs on the thread of the task that ended: queues its handle and starts the next waiting
  // task in its place.
  static void task_ended(const std::shared_ptr<State>& state,
                         std::shared_ptr<detail::TaskState<T>> ended) {
    std::function<void()> next;
    {
      std::lock_guard lock(state->mutex);
      state->finished.emplace_back(std::move(ended));
      if (!state->cancelled && !state->waiting.empty()) {
        next = std::move(state->waiting.front());
        state->waiting.pop_front();
      } else {
        --state->running;
      }
    }
    state->changed.notify_all();
    if (next) next();
  }

  // Starting a task, for a place that is already counted as running.
  template <typename F>
  static std::function<void()> starter(std::shared_ptr<State> state, std::shared_ptr<F> work) {
    return [state = std::move(state), work = std::move(work)] {
      try {
        TaskHandle<T> handle = runtime::spawn<std::function<T()>, T>(
            [work] { return (*work)(); },
            [state](std::shared_ptr<detail::TaskState<T>> ended) {
              task_ended(state, std::move(ended));
            });
        std::lock_guard lock(state->mutex);
        // The set may have been cancelled while the thread started.
        if (state->cancelled) handle.cancel();
        state->started.push_back(std::move(handle));
      } catch (...) {
        auto failed = std::make_shared<detail::TaskState<T>>();
        failed->error = std::current_exception();
        failed->done = true;
        task_ended(state, std::move(failed));
      }
    };
  }

  std::shared_ptr<State> state_;
  // Declared after the state it reaches, so it is gone before the state is.
  std::stop_callback<std::function<void()>> parent_stop_;
  std::size_t spawned_ = 0;
  std::size_t taken_ = 0;
};

}  // namespace runtime
