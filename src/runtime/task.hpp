#pragma once

// Tasks: work running on a thread of its own, with a handle to wait for its result.
//
// The program's asynchronous operations are ordinary blocking functions; concurrency comes
// from running them as tasks. A task may be asked to stop: the request is visible to the code
// it runs through `runtime::cancellation_requested()`, which long operations (HTTP transfers)
// check, and a cancelled task ends by throwing an InstallerError of the kind Cancelled.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/errors.hpp"

namespace runtime {

// The stop token of the task that runs on this thread (a never-stopping token elsewhere).
std::stop_token current_stop_token();
bool cancellation_requested();
// Throws the cancellation when this thread's task was asked to stop.
void throw_if_cancelled();

namespace detail {

void set_current_stop_token(std::stop_token token);
// Starts a detached thread; throws an InstallerError of the kind NoThread when the system
// refuses one.
void start_thread(std::function<void()> body);

template <typename T>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<Value> value;
  std::exception_ptr error;
  std::stop_source stop;

  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_cv.notify_all();
  }
};

}  // namespace detail

// The handle of a spawned task. Dropping it does not stop the task; the task runs on
// (detached) until it ends or the process exits.
template <typename T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Blocks until the task has ended; yields its result or rethrows what it threw.
  T join() {
    wait();
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

  void wait() const {
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [&] { return state_->done; });
  }

  // Waits at most `timeout`; true when the task has ended.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->done_cv.wait_for(lock, timeout, [&] { return state_->done; });
  }

  // Asks the task to stop; it ends at the next point where its work checks.
  void cancel() { state_->stop.request_stop(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs `work()` on a new thread and returns its handle.
template <typename F, typename T = std::invoke_result_t<F>>
TaskHandle<T> spawn(F work) {
  auto state = std::make_shared<detail::TaskState<T>>();
  detail::start_thread([state, work = std::move(work)]() mutable {
    detail::set_current_stop_token(state->stop.get_token());
    try {
      if constexpr (std::is_void_v<T>) {
        work();
        state->value.emplace();
      } else {
        state->value.emplace(work());
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    state->finish();
  });
  return TaskHandle<T>(std::move(state));
}

}  // namespace runtime
