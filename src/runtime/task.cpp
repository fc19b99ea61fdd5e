/*
 * Holds each thread's stop token and starts the detached threads that tasks run on.
 */
#include "runtime/task.hpp"

#include <system_error>

namespace runtime {

namespace {
// Default-constructed: off a task thread it never stops, so cancellation_requested stays false.
thread_local std::stop_token current_token;
}

std::stop_token current_stop_token() { return current_token; }

bool cancellation_requested() { return current_token.stop_requested(); }

void throw_if_cancelled() {
  if (cancellation_requested()) throw InstallerError::cancelled();
}

namespace detail {

void set_current_stop_token(std::stop_token token) { current_token = std::move(token); }

void start_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    // A refused thread becomes an InstallerError.
    throw InstallerError::from_thread_error(error);
  }
}

}  // namespace detail
}  // namespace runtime
