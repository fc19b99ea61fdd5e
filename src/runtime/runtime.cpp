/*
 * Keeps the process-wide list of tasks to wait for and the exit status under one mutex.
 */
#include "runtime/runtime.hpp"

#include <mutex>
#include <thread>
#include <vector>

namespace runtime {

namespace {

std::mutex kept_mutex;
std::vector<TaskHandle<void>> kept;
std::optional<int> exit_status;

}  // namespace

void build() {
  // An empty thread makes a refusal show up here as std::system_error.
  std::thread([] {}).join();
}

void keep_alive(TaskHandle<void> task) {
  std::lock_guard lock(kept_mutex);
  kept.push_back(std::move(task));
}

void set_exit_status(int status) {
  std::lock_guard lock(kept_mutex);
  exit_status = status;
}

std::optional<int> wait_for_kept_alive() {
  for (;;) {
    TaskHandle<void> next;
    {
      std::lock_guard lock(kept_mutex);
      if (kept.empty()) return exit_status;
      next = std::move(kept.back());
      kept.pop_back();
    }
    next.wait();
  }
}

}  // namespace runtime
